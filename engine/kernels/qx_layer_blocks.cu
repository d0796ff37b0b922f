// The indexed full attention of the qwen4x layers for any head shape, as transformers' qwen4_exp
// Attention and QSAIndexer compute it:
//   attention over the selected positions (pk_140): for query head h of KV group h / (Qh / KVh),
//   softmax(q k^T / 16) over the row's selection (-1 is none; never a position past the row's),
//   times v, times sigmoid of the head's gate (the gate half of its projection row, [query 256,
//   gate 256] a head); a row with nothing selected gives 0;
//   block scores by rows (pk_86): score[t][j] = scale x sum over heads h of w_h relu(q[t][h] . kc[j])
//   with w_h = weights[t][h] x factors[h] x weight scale (all 1 for the qwen4_exp indexer, whose
//   heads weigh alike), -inf for a block not complete at the row's position: (j + 1) r > position + 1.
// Order of sums: an attention score adds eight products a lane, then a warp tree, and the softmax
// runs online over the selection in its order, in base 2 (the scale folds in log2(e)); a block
// score's dot product adds the head's values a lane in steps of 32, then a warp tree, and the
// weighted heads are added in order before the scale. f32 throughout; bf16 outputs rounded once.
#include "head_softmax.cuh"

namespace pelk_kernels {

constexpr unsigned kBlockHead = 256, kScoreBlocks = 8;

// pk_140's body: block (row, KV head, z) takes the group's heads z x n to z x n + n - 1 (n = the
// heads a block takes, min(group rows, group)), a warp a head.
__device__ void block_attention_rows(const bf16* queries, int query_stride, const bf16* mixed, int mixed_stride,
                                     const bf16* keys, const bf16* values, const int* selection, bf16* out,
                                     int out_stride, const int* positions, int width, unsigned rows, float scale,
                                     int query_heads, const int* counts, int group_rows) {
  const unsigned t = blockIdx.x, kv = gridDim.y, kv_head = blockIdx.y;
  if (t >= rows) return;
  const unsigned group = unsigned(query_heads) / kv;
  const unsigned taken = min(unsigned(group_rows), group), warp = threadIdx.x / 32, warps = blockDim.x / 32;
  const int limit = counts ? counts[t] : INT_MAX;
  for (unsigned g = warp; g < taken; g += warps) {
    const unsigned in_group = blockIdx.z * taken + g;
    if (in_group >= group) break;
    const unsigned head = kv_head * group + in_group;
    float q[8];
    load_query_head(q, queries + size_t(t) * unsigned(query_stride) + head * kBlockHead);
    RowSoftmax r;
    attend_selection(r, q, keys, values, kv, kv_head, selection + size_t(t) * unsigned(width), 0, unsigned(width),
                     positions[t], scale, limit);
    store_gated_head(r, mixed + size_t(t) * unsigned(mixed_stride) + head * 2 * kBlockHead + kBlockHead,
                     out + size_t(t) * unsigned(out_stride) + head * kBlockHead);
  }
}

// pk_86's body: block (x, row) scores blocks 8x to 8x + 7 of the row, a warp a block. Shared: the
// row's queries (heads x d f32), the heads' weights (up to 2d f32), then each head's dots (8 f32).
__device__ void block_scores_by_rows(const bf16* queries, int query_stride, const bf16* keys, int weight_stride,
                                     const bf16* weights, const bf16* factors, float* scores, unsigned blocks,
                                     unsigned d, unsigned heads, int start, int ratio, float scale,
                                     float weight_scale) {
  PELK_DYNAMIC_SHARED(float, staged);
  float* q = staged;
  float* w = q + size_t(heads) * d;
  float* dots = w + 2 * d;
  const unsigned t = blockIdx.y, tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const bf16* row = queries + size_t(t) * unsigned(query_stride);
  for (unsigned i = tid; i < heads * d; i += blockDim.x) q[i] = __bfloat162float(row[i]);
  for (unsigned h = tid; h < heads; h += blockDim.x)
    w[h] = __bfloat162float(weights[size_t(t) * unsigned(weight_stride) + h]) * __bfloat162float(factors[h]) *
           weight_scale;
  __syncthreads();
  const unsigned j = blockIdx.x * kScoreBlocks + warp;
  if (warp < kScoreBlocks && j < blocks) {
    const bf16* key = keys + size_t(j) * d;
    for (unsigned h = 0; h < heads; ++h) {
      float dot = 0.0f;
      for (unsigned i = lane; i < d; i += 32) dot += q[h * d + i] * __bfloat162float(key[i]);
      dot = warp_sum(dot);
      if (lane == 0) dots[h * kScoreBlocks + warp] = dot;
    }
  }
  __syncthreads();
  if (tid >= kScoreBlocks) return;
  const unsigned b = blockIdx.x * kScoreBlocks + tid;
  if (b >= blocks) return;
  float* at = scores + size_t(t) * blocks + b;
  if (int64_t(b + 1) * ratio > int64_t(start) + t + 1) {
    *at = -INFINITY;
    return;
  }
  float sum = 0.0f;
  for (unsigned h = 0; h < heads; ++h) sum += w[h] * fmaxf(dots[h * kScoreBlocks + tid], 0.0f);
  *at = sum * scale;
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Attention over the selected positions for any head shape, (rows, KV heads, ceil(group / n))
// blocks of 32n threads, n = min(group rows, the heads of a KV group): query rows (heads x 256,
// normed and rotated) and their width, the attention projection rows (for the gates) and their
// width, the layer's K and V caches ([position][KV head][256]), the selection (width positions a
// row), output rows and their width, the rows' positions, width, rows, the base-2 scale, query
// heads, the count of selected positions a row (none: the whole width is read), group rows (1 or
// 16). The KV heads are the grid's second size.
extern "C" __global__ void __launch_bounds__(512)
    pk_140(const bf16* queries, int query_stride, const bf16* mixed, int mixed_stride, const bf16* keys,
           const bf16* values, const int* selection, bf16* out, int out_stride, const int* positions, int width,
           unsigned rows, float scale, int query_heads, const int* counts, int group_rows) {
  block_attention_rows(queries, query_stride, mixed, mixed_stride, keys, values, selection, out, out_stride, positions,
                       width, rows, scale, query_heads, counts, group_rows);
}
PELK_KERNEL(pk_140, 512)

// Block scores of any number of indexer heads, (ceil(blocks / 8), rows) blocks of 256 with
// d x (heads + 2) x 4 + heads x 32 bytes of dynamic shared memory: query rows (heads x d, normed
// and rotated) and their width, the compressed keys (d a block), the head weights' row width (0:
// one set for every row), the head weights and their factors (bf16), the scores (blocks a row),
// blocks, d, heads, the first row's position, the compress ratio, the scale, the weights' scale.
extern "C" __global__ void __launch_bounds__(256)
    pk_86(const bf16* queries, int query_stride, const bf16* keys, int weight_stride, const bf16* weights,
          const bf16* factors, float* scores, unsigned blocks, unsigned d, unsigned heads, int start, int ratio,
          float scale, float weight_scale) {
  block_scores_by_rows(queries, query_stride, keys, weight_stride, weights, factors, scores, blocks, d, heads, start,
                       ratio, scale, weight_scale);
}
PELK_KERNEL(pk_86, 256)
