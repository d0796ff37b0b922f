// The block indexer of the qwen4x full-attention layers, as transformers' qwen4_exp QSAIndexer
// scores and selects (compress ratio r, token budget B, 4 indexer heads of 128):
//   score[t][j] = sum over heads h of relu(q[t][h] . kc[j]) / sqrt(128), kc the compressed keys
//   (mean of r keys, normed, rotated at the block's first position); only complete blocks are
//   visible: (j + 1) r <= position + 1, the others score -inf;
//   selection = the B / r best blocks (best first; a -inf pick is -1), each expanded to its r
//   positions, then the unfinished block's positions (r - 1 slots, -1 past the row's position).
// Order of sums: each dot product adds the 128 products in order, the heads in order, then the
// scale; everything in f32.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kIndexerHead = 128, kIndexerHeads = 4, kScoreRows = 16;
constexpr unsigned kCompressRatio = 4;  // the only ratio the engine's configuration reader takes

// pk_170's body: thread j of block (x, y) scores compressed block x * 128 + j for 16 rows.
__device__ void block_scores(const bf16* queries, const bf16* keys, const unsigned* positions, float* scores,
                             unsigned rows, int blocks, int query_stride, float scale) {
  const unsigned j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= unsigned(blocks)) return;
  const bf16* key = keys + size_t(j) * kIndexerHead;
  const unsigned first = blockIdx.y * kScoreRows, end = min(first + kScoreRows, rows);
  for (unsigned t = first; t < end; ++t) {
    float* out = scores + size_t(t) * unsigned(blocks) + j;
    if ((j + 1) * kCompressRatio > positions[t] + 1) {
      *out = -INFINITY;
      continue;
    }
    float sum = 0.0f;
    for (unsigned h = 0; h < kIndexerHeads; ++h) {
      const bf16* q = queries + size_t(t) * unsigned(query_stride) + h * kIndexerHead;
      float dot = 0.0f;
      for (unsigned i = 0; i < kIndexerHead; ++i) dot += __bfloat162float(q[i]) * __bfloat162float(key[i]);
      sum += fmaxf(dot, 0.0f);
    }
    *out = sum * scale;
  }
}

// pk_174's body: one row a block of 1024 threads. The row's scores are staged in shared memory
// (the first `staged` of them; the rest are read from and marked in the scores themselves), then
// `picks` rounds each take the best remaining block (the lowest index among equals).
__device__ void select_blocks(float* scores, int len, const unsigned* positions, int* selection, int* counts, int ratio,
                              int width, unsigned picks, unsigned staged) {
  PELK_DYNAMIC_SHARED(float, held);
  __shared__ float best_score[32];
  __shared__ int best_index[32];
  const unsigned row = blockIdx.x, tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  const unsigned warps = (blockDim.x + 31) / 32;
  float* mine = scores + size_t(row) * unsigned(len);
  for (unsigned j = tid; j < staged; j += blockDim.x) held[j] = mine[j];
  __syncthreads();
  auto at = [&](unsigned j) -> float& { return j < staged ? held[j] : mine[j]; };
  int* out = selection + size_t(row) * unsigned(width);
  int chosen = 0;
  for (unsigned round = 0; round < picks; ++round) {
    float score = -INFINITY;
    int index = -1;
    for (unsigned j = tid; j < unsigned(len); j += blockDim.x) {
      const float v = at(j);
      if (index < 0 || v > score) score = v, index = int(j);
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
      const float s = __shfl_xor_sync(0xffffffffu, score, offset);
      const int i = __shfl_xor_sync(0xffffffffu, index, offset);
      if (i >= 0 && (index < 0 || s > score || (s == score && i < index))) score = s, index = i;
    }
    if (lane == 0) best_score[warp] = score, best_index[warp] = index;
    __syncthreads();
    if (warp == 0) {
      score = lane < warps ? best_score[lane] : -INFINITY;
      index = lane < warps ? best_index[lane] : -1;
      for (int offset = 16; offset > 0; offset >>= 1) {
        const float s = __shfl_xor_sync(0xffffffffu, score, offset);
        const int i = __shfl_xor_sync(0xffffffffu, index, offset);
        if (i >= 0 && (index < 0 || s > score || (s == score && i < index))) score = s, index = i;
      }
      if (lane == 0) {
        const bool visible = index >= 0 && score > -INFINITY;
        if (index >= 0) at(unsigned(index)) = -INFINITY;  // taken: never picked again
        for (int o = 0; o < ratio; ++o) out[round * unsigned(ratio) + unsigned(o)] = visible ? index * ratio + o : -1;
        chosen += visible ? ratio : 0;
      }
    }
    __syncthreads();
  }
  if (tid == 0) {
    const int seen = int(positions[row]) + 1, complete = seen / ratio * ratio;
    for (int o = 0; o + 1 < ratio; ++o) {
      const int t = complete + o;
      out[picks * unsigned(ratio) + unsigned(o)] = t < seen ? t : -1;
      chosen += t < seen ? 1 : 0;
    }
    for (unsigned x = picks * unsigned(ratio) + unsigned(ratio) - 1; x < unsigned(width); ++x) out[x] = -1;
    counts[row] = chosen;
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Block scores of 4 indexer heads, (ceil(blocks / 128), ceil(rows / 16)) blocks of 128: query rows
// (4 x 128 a head, normed and rotated), the compressed keys (128 a block), the rows' positions,
// scores (blocks a row, f32), rows, blocks, the query rows' width, the scale.
extern "C" __global__ void __launch_bounds__(128)
    pk_170(const bf16* queries, const bf16* keys, const unsigned* positions, float* scores, unsigned rows, int blocks,
           int query_stride, float scale) {
  block_scores(queries, keys, positions, scores, rows, blocks, query_stride, scale);
}
PELK_KERNEL(pk_170, 128)

// The blocks within the budget, a row a block of 1024 with `staged` floats of dynamic shared memory:
// scores (len a row; taken blocks are marked -inf), len, the rows' positions, the selection (width
// positions a row, -1 for none), the count of selected positions a row, the compress ratio, width,
// blocks to pick, staged.
extern "C" __global__ void __launch_bounds__(1024)
    pk_174(float* scores, int len, const unsigned* positions, int* selection, int* counts, int ratio, int width,
           unsigned picks, unsigned staged) {
  select_blocks(scores, len, positions, selection, counts, ratio, width, picks, staged);
}
PELK_KERNEL(pk_174, 1024)
