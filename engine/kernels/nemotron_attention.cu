// Attention of the Nemotron-H layer step, heads of 128 without rotary: the cache write of a pass's
// keys and values, and one decode row's attention in 16 splits of the positions and their combine.
// A layer's cache slice is in the work-area layout the prompt attention (pk_132) reads: position by
// position, each key-value head's 128 keys then its 128 values (512 bytes a head and position).
// q/k/v rows hold the query heads, then the key heads, then the value heads, 128 values each.
//
// Order of sums (f32): a score is each lane's four products in channel order, then the warp's
// butterfly, times the scale (log2(e) / sqrt(128), so that the softmax works in base-2
// exponentials); a split takes its positions in order with a running maximum; the combine takes
// the splits in order; the output is the weighted sum over the sum of weights, rounded to bf16 once.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kNhHead = 128;
constexpr unsigned kNhPartial = kNhHead + 2;  // a split's maximum, its sum of weights, then 128 sums

// pk_124's body: block (row, key-value head) of 128 threads, one channel each.
__device__ void write_cache_row(const bf16* qkv, int stride, const int* positions, bf16* cache, int heads,
                                int kv_heads) {
  const unsigned t = blockIdx.x, j = blockIdx.y, d = threadIdx.x;
  const bf16* row = qkv + size_t(t) * unsigned(stride);
  const size_t position = static_cast<unsigned>(positions[t]);
  bf16* cell = cache + (position * unsigned(kv_heads) + j) * 2 * kNhHead;
  cell[d] = row[(unsigned(heads) + j) * kNhHead + d];
  cell[kNhHead + d] = row[(unsigned(heads + kv_heads) + j) * kNhHead + d];
}

// pk_121's body: block (1, key-value head, split), warp w serves query head kv_head x group + w over
// its split of positions 0 .. position.
__device__ void split_decode_attention(const bf16* qkv, const bf16* cache, const int* positions, int heads,
                                       int kv_heads, float scale, float* partials, int splits) {
  const unsigned warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const unsigned group = unsigned(heads / kv_heads), kv_head = blockIdx.y, split = blockIdx.z;
  const unsigned head = kv_head * group + warp;
  const unsigned length = unsigned(positions[0]) + 1;
  const unsigned share = (length + unsigned(splits) - 1) / unsigned(splits);
  const unsigned from = min(length, split * share), to = min(length, from + share);
  float q[4];
  for (unsigned i = 0; i < 4; ++i) q[i] = __bfloat162float(qkv[head * kNhHead + lane * 4 + i]);
  float maximum = -INFINITY, total = 0.0f, acc[4] = {};
  for (unsigned p = from; p < to; ++p) {
    const bf16* cell = cache + (size_t(p) * unsigned(kv_heads) + kv_head) * 2 * kNhHead;
    float dot = 0.0f;
    for (unsigned i = 0; i < 4; ++i) dot += q[i] * __bfloat162float(cell[lane * 4 + i]);
    const float score = warp_sum(dot) * scale;
    const float top = fmaxf(maximum, score);
    const float keep = exp2f(maximum - top), weight = exp2f(score - top);
    total = total * keep + weight;
    for (unsigned i = 0; i < 4; ++i) acc[i] = acc[i] * keep + weight * __bfloat162float(cell[kNhHead + lane * 4 + i]);
    maximum = top;
  }
  float* out = partials + (size_t(head) * unsigned(splits) + split) * kNhPartial;
  if (lane == 0) {
    out[0] = maximum;
    out[1] = total;
  }
  for (unsigned i = 0; i < 4; ++i) out[2 + lane * 4 + i] = acc[i];
}

// pk_120's body: block (1, head) of 128 threads, one channel each; empty splits are skipped.
__device__ void combine_splits(const float* partials, int splits, bf16* out, int out_stride) {
  const unsigned head = blockIdx.y, d = threadIdx.x;
  const float* p = partials + size_t(head) * unsigned(splits) * kNhPartial;
  float top = -INFINITY;
  for (int s = 0; s < splits; ++s)
    if (p[s * kNhPartial + 1] > 0.0f) top = fmaxf(top, p[s * kNhPartial]);
  float total = 0.0f, value = 0.0f;
  for (int s = 0; s < splits; ++s) {
    const float* part = p + s * kNhPartial;
    if (part[1] <= 0.0f) continue;
    const float k = exp2f(part[0] - top);
    total += part[1] * k;
    value += part[2 + d] * k;
  }
  out[size_t(blockIdx.x) * unsigned(out_stride) + head * kNhHead + d] = __float2bfloat16(value / total);
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The cache write: q/k/v rows and their width, one position a row, the layer's cache slice, query
// heads, key-value heads. Grid (rows, key-value heads), block 128.
extern "C" __global__ void __launch_bounds__(128)
    pk_124(const bf16* qkv, int stride, const int* positions, bf16* cache, int heads, int kv_heads) {
  write_cache_row(qkv, stride, positions, cache, heads, kv_heads);
}
PELK_KERNEL(pk_124, 128)

// One row's attention in splits: q/k/v rows and their width, the cache slice, the row's position,
// rows (1), query heads, key-value heads, scale, partials (heads x splits x 130 f32), splits. Grid
// (1, key-value heads, splits), block 32 x heads / key-value heads.
extern "C" __global__ void __launch_bounds__(512)
    pk_121(const bf16* qkv, int stride, const bf16* cache, const int* positions, int rows, int heads, int kv_heads,
           float scale, float* partials, int splits) {
  (void)stride;
  (void)rows;
  split_decode_attention(qkv, cache, positions, heads, kv_heads, scale, partials, splits);
}
PELK_KERNEL(pk_121, 512)

// The combine: partials, splits, output rows and their width (128 x heads), heads. Grid (1, heads),
// block 128.
extern "C" __global__ void __launch_bounds__(128)
    pk_120(const float* partials, int splits, bf16* out, int out_stride, int heads) {
  (void)heads;
  combine_splits(partials, splits, out, out_stride);
}
PELK_KERNEL(pk_120, 128)
