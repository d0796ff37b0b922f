// Causal attention of a step's query rows over the earlier positions and themselves, on K/V rows in
// the work-area layout (position by position, each KV head's 128 keys then its 128 values).
//
// Grid (ceil(rows / 64), heads), block 128: four warps of 16 query rows each. The block's queries
// (as float) and one 64-position tile of its KV head's keys and values sit in shared memory, each
// warp keeps its 16 x 64 scores there, and every row keeps a running softmax. Arithmetic: a score is
// the float sum over channels in order of q x k, times the scale (log2(e) / sqrt(128), so that the
// softmax works in base-2 exponentials); positions are taken in order; the output is the weighted
// sum divided by the sum of weights, rounded to bf16 once.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kAttnDim = 128;
constexpr unsigned kAttnWarps = 4;
constexpr unsigned kRowsPerWarp = 16;
constexpr unsigned kAttnRows = kAttnWarps * kRowsPerWarp;  // query rows of a block
constexpr unsigned kAttnTile = 64;                         // positions of a K/V tile
constexpr unsigned kDimsPerLane = kAttnDim / 32;

struct AttentionShared {
  float q[kAttnRows][kAttnDim];
  bf16 k[kAttnTile][kAttnDim];
  bf16 v[kAttnTile][kAttnDim];
  float scores[kAttnWarps][kRowsPerWarp][kAttnTile];
};

__device__ void causal_attention(const bf16* queries, int query_stride, const bf16* kv, bf16* output,
                                 int output_stride, int rows, int earlier, int heads, int kv_heads, float scale) {
  PELK_DYNAMIC_SHARED(unsigned char, raw);
  AttentionShared& s = *reinterpret_cast<AttentionShared*>(raw);
  const unsigned tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const unsigned head = blockIdx.y, kv_head = head / unsigned(heads / kv_heads);
  const unsigned row0 = blockIdx.x * kAttnRows;
  const unsigned block_rows = min(kAttnRows, unsigned(rows) - row0);
  const size_t kv_row = size_t(unsigned(kv_heads)) * 2 * kAttnDim;
  const unsigned positions = unsigned(earlier) + row0 + block_rows;  // the last row's sight

  for (unsigned x = tid; x < kAttnRows * kAttnDim; x += blockDim.x) {
    unsigned r = x / kAttnDim, c = x % kAttnDim;
    s.q[r][c] = r < block_rows ? __bfloat162float(queries[size_t(row0 + r) * unsigned(query_stride) + head * kAttnDim + c])
                               : 0.0f;
  }

  float maximum[kRowsPerWarp], total[kRowsPerWarp], acc[kRowsPerWarp][kDimsPerLane];
  for (unsigned i = 0; i < kRowsPerWarp; ++i) {
    maximum[i] = -INFINITY;
    total[i] = 0.0f;
    for (unsigned d = 0; d < kDimsPerLane; ++d) acc[i][d] = 0.0f;
  }

  for (unsigned p0 = 0; p0 < positions; p0 += kAttnTile) {
    __syncthreads();  // every warp is done with the previous tile
    for (unsigned x = tid; x < kAttnTile * kAttnDim; x += blockDim.x) {
      unsigned j = x / kAttnDim, c = x % kAttnDim;
      bool live = p0 + j < positions;
      const bf16* at = kv + size_t(p0 + j) * kv_row + kv_head * 2 * kAttnDim;
      s.k[j][c] = live ? at[c] : bf16(0.0f);
      s.v[j][c] = live ? at[kAttnDim + c] : bf16(0.0f);
    }
    __syncthreads();
    for (unsigned x = lane; x < kRowsPerWarp * kAttnTile; x += 32) {
      unsigned i = x / kAttnTile, j = x % kAttnTile;
      const float* q = s.q[warp * kRowsPerWarp + i];
      float dot = 0.0f;
      for (unsigned c = 0; c < kAttnDim; ++c) dot += q[c] * __bfloat162float(s.k[j][c]);
      s.scores[warp][i][j] = dot * scale;
    }
    __syncwarp();
    for (unsigned i = 0; i < kRowsPerWarp; ++i) {
      unsigned r = warp * kRowsPerWarp + i;
      if (r >= block_rows) break;
      unsigned sight = unsigned(earlier) + row0 + r + 1;  // positions this row attends to
      if (p0 >= sight) continue;
      unsigned seen = min(kAttnTile, sight - p0);
      const float* row = s.scores[warp][i];
      float top = maximum[i];
      for (unsigned j = 0; j < seen; ++j) top = fmaxf(top, row[j]);
      float keep = exp2f(maximum[i] - top);  // 0 on the first tile (-inf)
      float sum = 0.0f, part[kDimsPerLane] = {};
      for (unsigned j = 0; j < seen; ++j) {
        float w = exp2f(row[j] - top);
        sum += w;
        for (unsigned d = 0; d < kDimsPerLane; ++d) part[d] += w * __bfloat162float(s.v[j][lane * kDimsPerLane + d]);
      }
      total[i] = total[i] * keep + sum;
      for (unsigned d = 0; d < kDimsPerLane; ++d) acc[i][d] = acc[i][d] * keep + part[d];
      maximum[i] = top;
    }
    __syncwarp();  // scores are rewritten by the next tile
  }

  for (unsigned i = 0; i < kRowsPerWarp; ++i) {
    unsigned r = warp * kRowsPerWarp + i;
    if (r >= block_rows) break;
    bf16* out = output + size_t(row0 + r) * unsigned(output_stride) + head * kAttnDim + lane * kDimsPerLane;
    for (unsigned d = 0; d < kDimsPerLane; ++d) out[d] = __float2bfloat16(acc[i][d] / total[i]);
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Queries, query row stride, K/V rows, output, output row stride, rows, earlier positions, heads,
// KV heads, scale x log2(e); 81920 bytes of dynamic shared memory.
extern "C" __global__ void __launch_bounds__(128)
    pk_132(const bf16* queries, int query_stride, const bf16* kv, bf16* output, int output_stride, int rows,
           int earlier, int heads, int kv_heads, float scale) {
  causal_attention(queries, query_stride, kv, output, output_stride, rows, earlier, heads, kv_heads, scale);
}
PELK_KERNEL(pk_132, 128)
