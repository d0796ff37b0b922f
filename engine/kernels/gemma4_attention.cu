// Attention of the Gemma 4 layer step, head sizes 256 (sliding layers) and 512 (global layers).
// Queries and keys arrive normed and rotated; the score scale is 1. The caches hold bf16 rows at
// [slot][kv head][D] with slot = position mod the cache's positions, so a sliding layer's cache is
// a ring. A query at position p sees the positions up to p, and with a window W > 0 only those
// above p - W. Softmax bookkeeping is in f32 with natural exponentials.
#include "common.cuh"

namespace pelk_kernels {

// Online softmax of one query row, D / 32 values a lane.
template <unsigned D>
struct HeadSoftmax {
  static constexpr unsigned per_lane = D / 32;
  float max = -INFINITY, sum = 0.0f, acc[per_lane] = {};
};

// The first position a query at `position` sees.
__device__ __forceinline__ unsigned first_visible(unsigned position, int window) {
  return window > 0 && position + 1 > unsigned(window) ? position + 1 - unsigned(window) : 0;
}

template <unsigned D>
__device__ void attend_ring(HeadSoftmax<D>& r, const float* q, const bf16* keys, const bf16* values, unsigned kv,
                            unsigned kv_head, unsigned slots, unsigned from, unsigned to) {
  constexpr unsigned n = D / 32;
  const unsigned lane = threadIdx.x % 32;
  for (unsigned p = from; p < to; ++p) {
    const size_t at = (size_t(p % slots) * kv + kv_head) * D + lane * n;
    float dot = 0.0f;
    for (unsigned j = 0; j < n; ++j) dot += q[j] * __bfloat162float(keys[at + j]);
    const float score = warp_sum(dot);
    const float m = fmaxf(r.max, score);
    const float keep = expf(r.max - m), weight = expf(score - m);
    r.sum = r.sum * keep + weight;
    for (unsigned j = 0; j < n; ++j) r.acc[j] = r.acc[j] * keep + weight * __bfloat162float(values[at + j]);
    r.max = m;
  }
}

template <unsigned D>
__device__ void load_query(const bf16* queries, size_t row, unsigned heads, unsigned head, float* q) {
  const bf16* src = queries + (row * heads + head) * D + (threadIdx.x % 32) * (D / 32);
  for (unsigned j = 0; j < D / 32; ++j) q[j] = __bfloat162float(src[j]);
}

// Block (row, kv head, split), one warp per query head of the group: the split's share of the
// row's visible positions, written as [row][head][split] records of (maximum, sum, D values).
template <unsigned D>
__device__ void split_attention(const bf16* queries, const bf16* keys, const bf16* values, const int* positions,
                                float* partials, int heads, int kv, int window, unsigned slots, int splits) {
  const unsigned warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const unsigned group = unsigned(heads / kv), kv_head = blockIdx.y, split = blockIdx.z;
  const size_t t = blockIdx.x;
  const unsigned head = kv_head * group + warp;
  const unsigned position = unsigned(positions[t]);
  const unsigned first = first_visible(position, window), length = position + 1 - first;
  const unsigned share = (length + unsigned(splits) - 1) / unsigned(splits);
  const unsigned from = first + min(length, split * share), to = first + min(length, (split + 1) * share);
  float q[D / 32];
  load_query<D>(queries, t, unsigned(heads), head, q);
  HeadSoftmax<D> r;
  attend_ring<D>(r, q, keys, values, unsigned(kv), kv_head, slots, from, to);
  float* p = partials + ((t * unsigned(heads) + head) * unsigned(splits) + split) * (D + 2);
  if (lane == 0) {
    p[0] = r.max;
    p[1] = r.sum;
  }
  for (unsigned j = 0; j < D / 32; ++j) p[2 + lane * (D / 32) + j] = r.acc[j];
}

// Flash attention of a prompt pass: block (row tile, head) of w warps, each warp taking rows of the
// tile one after another over their visible positions.
template <unsigned D, unsigned RowsPerBlock>
__device__ void prompt_attention(const bf16* queries, const bf16* keys, const bf16* values, const int* positions,
                                 bf16* out, int n, int heads, int kv, int window, unsigned slots) {
  const unsigned warps = blockDim.x / 32, warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const unsigned head = blockIdx.y, kv_head = head / unsigned(heads / kv);
  for (unsigned i = warp; i < RowsPerBlock; i += warps) {
    const size_t t = size_t(blockIdx.x) * RowsPerBlock + i;
    if (t >= size_t(n)) return;
    const unsigned position = unsigned(positions[t]);
    float q[D / 32];
    load_query<D>(queries, t, unsigned(heads), head, q);
    HeadSoftmax<D> r;
    attend_ring<D>(r, q, keys, values, unsigned(kv), kv_head, slots, first_visible(position, window), position + 1);
    bf16* o = out + (t * unsigned(heads) + head) * D + lane * (D / 32);
    for (unsigned j = 0; j < D / 32; ++j) o[j] = __float2bfloat16(r.acc[j] / r.sum);
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Split decode attention: queries, K and V slices, positions, partials, rows, heads, KV heads,
// window (0 for none), cache positions, splits.
#define PELK_GEMMA4_SPLIT(name, D)                                                                             \
  extern "C" __global__ void __launch_bounds__(512)                                                            \
      name(const bf16* queries, const bf16* keys, const bf16* values, const int* positions, float* partials,   \
           int rows, int heads, int kv, int window, unsigned slots, int splits) {                              \
    (void)rows;                                                                                                \
    split_attention<D>(queries, keys, values, positions, partials, heads, kv, window, slots, splits);          \
  }                                                                                                            \
  PELK_KERNEL(name, 512)
PELK_GEMMA4_SPLIT(pk_44, 256)
PELK_GEMMA4_SPLIT(pk_46, 512)

// Merges the splits of each row and head, block (row, head) of D threads: partials, splits,
// output rows (heads x D), heads, D.
extern "C" __global__ void __launch_bounds__(512)
    pk_47(const float* partials, int splits, bf16* out, int heads, int head_dim) {
  const size_t t = blockIdx.x;
  const unsigned head = blockIdx.y, d = threadIdx.x, stride = unsigned(head_dim) + 2;
  const float* p = partials + (t * unsigned(heads) + head) * unsigned(splits) * stride;
  float m = -INFINITY;
  for (int s = 0; s < splits; ++s)
    if (p[s * stride + 1] > 0.0f) m = fmaxf(m, p[s * stride]);
  float sum = 0.0f, value = 0.0f;
  for (int s = 0; s < splits; ++s) {
    const float* q = p + s * stride;
    if (q[1] <= 0.0f) continue;
    const float k = expf(q[0] - m);
    sum += q[1] * k;
    value += q[2 + d] * k;
  }
  out[(t * unsigned(heads) + head) * unsigned(head_dim) + d] = __float2bfloat16(value / sum);
}
PELK_KERNEL(pk_47, 512)

// Prompt attention: queries, K and V slices, positions, output rows, rows, heads, KV heads, window
// (0 for none), cache positions.
#define PELK_GEMMA4_PROMPT(name, D, rows_per_block, threads)                                                   \
  extern "C" __global__ void __launch_bounds__(threads)                                                        \
      name(const bf16* queries, const bf16* keys, const bf16* values, const int* positions, bf16* out, int n,  \
           int heads, int kv, int window, unsigned slots) {                                                    \
    prompt_attention<D, rows_per_block>(queries, keys, values, positions, out, n, heads, kv, window, slots);   \
  }                                                                                                            \
  PELK_KERNEL(name, threads)
PELK_GEMMA4_PROMPT(pk_50, 256, 64, 128)
PELK_GEMMA4_PROMPT(pk_52, 512, 32, 256)
