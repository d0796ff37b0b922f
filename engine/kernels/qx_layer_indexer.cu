// The block indexer of the qwen4x full-attention layers, as transformers' qwen4_exp QSAIndexer
// scores and selects (compress ratio r, token budget B, 4 indexer heads of 128):
//   score[t][j] = sum over heads h of relu(q[t][h] . kc[j]) / sqrt(128), kc the compressed keys
//   (mean of r keys, normed, rotated at the block's first position); only complete blocks are
//   visible: (j + 1) r <= position + 1, the others score -inf;
//   selection = the B / r best blocks (best first; a -inf pick is -1), each expanded to its r
//   positions, then the unfinished block's positions (r - 1 slots, -1 past the row's position).
// The indexer's queries and keys before that, as the module makes them from its projection:
//   q = rotary(rms_norm(q) (1 + w_q)) of each head at the row's position; the row's key is cached
//   as projected; a block's compressed key = rotary(rms_norm(mean of its r keys, rounded to bf16)
//   (1 + w_k)) at the block's first position; the rotary turns the first 64 dims of a head in the
//   rotate-half form (dimension i with i + 32), from tables of 32 cosines and sines a position.
// Order of sums: each dot product adds the 128 products in order, the heads in order, then the
// scale; the norms sum a head's squares over the block, then a block tree; the mean adds the r keys
// in order. Everything in f32, each result rounded to bf16 once.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kIndexerHead = 128, kIndexerHeads = 4, kScoreRows = 16;
constexpr unsigned kCompressRatio = 4;  // the only ratio the engine's configuration reader takes
constexpr unsigned kIndexerPairs = 32;  // rotary pairs: a quarter of the 256-wide attention head

// One 128-wide head held a value a thread (block of 128): the zero-centred norm rounded to bf16,
// then the rotary of its first 2 x 32 dims at `position`, written to `out`.
__device__ void norm_rotate_indexer_head(float x, const bf16* weight, const bf16* cosines, const bf16* sines,
                                         unsigned position, float eps, bf16* out) {
  __shared__ float scratch[32];
  __shared__ float normed[kIndexerHead];
  const unsigned i = threadIdx.x;
  const float scale = rsqrtf(block_sum(x * x, scratch) / float(kIndexerHead) + eps);
  normed[i] = __bfloat162float(__float2bfloat16(x * scale * (1.0f + __bfloat162float(weight[i]))));
  __syncthreads();
  float v = normed[i];
  if (i < 2 * kIndexerPairs) {
    const unsigned pair = i % kIndexerPairs;
    const float c = __bfloat162float(cosines[size_t(position) * kIndexerPairs + pair]);
    const float s = __bfloat162float(sines[size_t(position) * kIndexerPairs + pair]);
    v = i < kIndexerPairs ? v * c - normed[i + kIndexerPairs] * s : v * c + normed[i - kIndexerPairs] * s;
  }
  out[i] = __float2bfloat16(v);
  __syncthreads();  // normed is read before the next call writes it
}

// pk_169's body: block (row, y): y below `heads` normalises and turns query head y; y = heads
// caches the row's key at its position.
__device__ void indexer_queries_and_key(const bf16* qk, const bf16* weight, const bf16* cosines, const bf16* sines,
                                        int qk_stride, const int* positions, bf16* queries, bf16* key_cache,
                                        unsigned heads, float eps) {
  const size_t t = blockIdx.x;
  const unsigned y = blockIdx.y, i = threadIdx.x, position = unsigned(positions[t]);
  const bf16* row = qk + t * unsigned(qk_stride);
  if (y == heads) {
    key_cache[size_t(position) * kIndexerHead + i] = row[heads * kIndexerHead + i];
    return;
  }
  norm_rotate_indexer_head(__bfloat162float(row[y * kIndexerHead + i]), weight, cosines, sines, position, eps,
                           queries + (t * heads + y) * kIndexerHead);
}

// pk_168's body: block b takes the b-th block the rows touch, from the one holding the first row;
// a block the rows complete gets its compressed key.
__device__ void compress_blocks(const bf16* key_cache, const bf16* weight, const bf16* cosines, const bf16* sines,
                                int ratio, const int* positions, bf16* compressed, unsigned rows, float eps) {
  const unsigned first = unsigned(positions[0]), end = unsigned(positions[rows - 1]) + 1;
  const unsigned block = first / unsigned(ratio) + blockIdx.x, start = block * unsigned(ratio);
  if (start + unsigned(ratio) > end) return;  // not complete yet
  const unsigned i = threadIdx.x;
  float sum = 0.0f;
  for (unsigned p = start; p < start + unsigned(ratio); ++p)
    sum += __bfloat162float(key_cache[size_t(p) * kIndexerHead + i]);
  const float mean = __bfloat162float(__float2bfloat16(sum / float(ratio)));
  norm_rotate_indexer_head(mean, weight, cosines, sines, start, eps, compressed + size_t(block) * kIndexerHead);
}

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

// The indexer's queries and the rows' keys, (rows, heads + 1) blocks of 128: the projection rows
// (heads x 128 of queries, then 128 of key), the query norm's weight, rotary cosines and sines (32 a
// position), the rows' width, the rows' positions, the query rows out (heads x 128), the layer's
// indexer key cache (128 a position), heads, epsilon.
extern "C" __global__ void __launch_bounds__(128)
    pk_169(const bf16* qk, const bf16* weight, const bf16* cosines, const bf16* sines, int qk_stride,
           const int* positions, bf16* queries, bf16* key_cache, unsigned heads, float eps) {
  indexer_queries_and_key(qk, weight, cosines, sines, qk_stride, positions, queries, key_cache, heads, eps);
}
PELK_KERNEL(pk_169, 128)

// The compressed keys of the blocks the rows complete, ceil(rows / 4) + 1 blocks of 128: the
// layer's indexer key cache, the key norm's weight, rotary cosines and sines, the compress ratio,
// the rows' positions, the layer's compressed keys (128 a block), rows, epsilon.
extern "C" __global__ void __launch_bounds__(128)
    pk_168(const bf16* key_cache, const bf16* weight, const bf16* cosines, const bf16* sines, int ratio,
           const int* positions, bf16* compressed, unsigned rows, float eps) {
  compress_blocks(key_cache, weight, cosines, sines, ratio, positions, compressed, rows, eps);
}
PELK_KERNEL(pk_168, 128)
