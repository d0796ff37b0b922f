// Full attention of the Qwen 3.5 layer step, head size 256. q_proj rows are per head [query 256,
// gate 256]; queries and keys get the zero-centred norm x * rsqrt(mean(x^2) + eps) * (1 + w) in
// f32, then the rotary on their first r dims in rotate-half pairs (i, i + r/2). Scores are taken
// in base 2 (the scale folds in log2(e)), and the attention output is multiplied by the sigmoid of
// the gate half. The caches hold bf16 rows at [position][kv head][256]; rows between kernels are bf16.
#include "head_softmax.cuh"

namespace pelk_kernels {

constexpr unsigned kHead = 256;
constexpr unsigned kPartial = kHead + 2;  // a split's running maximum, its sum, then 256 weighted values

// One head of one token, 128 threads with two values each: centred norm, rotary of the first 2 x
// half dims at `position`, written to `out`.
__device__ void norm_rotate_head(const bf16* x, const bf16* w, const bf16* cosines, const bf16* sines,
                                 unsigned half, unsigned position, float eps, bf16* out) {
  __shared__ float scratch[32];
  __shared__ float normed[kHead];
  const unsigned i = threadIdx.x;
  const float a = __bfloat162float(x[i]), b = __bfloat162float(x[i + 128]);
  const float scale = rsqrtf(block_sum(a * a + b * b, scratch) / float(kHead) + eps);
  normed[i] = a * scale * (1.0f + __bfloat162float(w[i]));
  normed[i + 128] = b * scale * (1.0f + __bfloat162float(w[i + 128]));
  __syncthreads();
  for (unsigned d = i; d < kHead; d += 128) {
    float v = normed[d];
    if (d < 2 * half) {
      const unsigned f = d % half;
      const float c = __bfloat162float(cosines[size_t(position) * half + f]);
      const float s = __bfloat162float(sines[size_t(position) * half + f]);
      v = d < half ? v * c - normed[d + half] * s : v * c + normed[d - half] * s;
    }
    out[d] = __float2bfloat16(v);
  }
}

__device__ void attend_positions(RowSoftmax& r, const float* q, const bf16* keys, const bf16* values, unsigned kv,
                                 unsigned kv_head, unsigned from, unsigned to, float scale) {
  for (unsigned p = from; p < to; ++p) attend_position(r, q, keys, values, kv, kv_head, p, scale);
}

__device__ float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// pk_1's body: warp w of the block serves query token blockIdx.x x g + w / group and head
// kv_head x group + w % group, over the cache up to the token's own position.
__device__ void gated_attention_rows(const bf16* queries, int query_stride, const bf16* mixed, int mixed_stride,
                                     const bf16* keys, const bf16* values, const int* positions, bf16* out,
                                     int out_stride, int n, int heads, int kv, int g, float scale) {
  PELK_DYNAMIC_SHARED(unsigned char, raw);
  bf16* staged = reinterpret_cast<bf16*>(raw);  // each warp's query row
  const unsigned warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const unsigned group = unsigned(heads / kv), kv_head = blockIdx.y;
  const unsigned t = blockIdx.x * unsigned(g) + warp / group, head = kv_head * group + warp % group;
  if (t >= unsigned(n)) return;
  const bf16* q = queries + size_t(t) * unsigned(query_stride) + head * kHead;
  bf16* mine = staged + warp * kHead;
  float qf[8];
  for (unsigned j = 0; j < 8; ++j) {
    mine[lane * 8 + j] = q[lane * 8 + j];
    qf[j] = __bfloat162float(mine[lane * 8 + j]);
  }
  RowSoftmax r;
  attend_positions(r, qf, keys, values, unsigned(kv), kv_head, 0, unsigned(positions[t]) + 1, scale);
  const bf16* gate = mixed + size_t(t) * unsigned(mixed_stride) + head * 2 * kHead + kHead;
  bf16* o = out + size_t(t) * unsigned(out_stride) + head * kHead;
  for (unsigned j = 0; j < 8; ++j) {
    const unsigned d = lane * 8 + j;
    o[d] = __float2bfloat16(r.acc[j] / r.sum * sigmoid(__bfloat162float(gate[d])));
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Query and key norms with rotary, and the cache write; block (token, head) of 128 threads over
// the query heads, then the key heads, then the value heads: mixed rows and their width, q and k
// norm weights, cosine and sine tables (half values a position), half the rotary dims, positions,
// queries out (heads x 256 a row), K and V regions, heads, kv heads, epsilon.
extern "C" __global__ void __launch_bounds__(128)
    pk_135(const bf16* mixed, int mixed_stride, const bf16* q_norm, const bf16* k_norm, const bf16* cosines,
           const bf16* sines, unsigned half, const int* positions, bf16* queries, bf16* keys, bf16* values,
           unsigned heads, unsigned kv, float eps) {
  const unsigned t = blockIdx.x, h = blockIdx.y;
  const unsigned position = unsigned(positions[t]);
  const bf16* row = mixed + size_t(t) * unsigned(mixed_stride);
  if (h < heads) {
    norm_rotate_head(row + h * 2 * kHead, q_norm, cosines, sines, half, position, eps,
                     queries + (size_t(t) * heads + h) * kHead);
  } else if (h < heads + kv) {
    const unsigned j = h - heads;
    norm_rotate_head(row + heads * 2 * kHead + j * kHead, k_norm, cosines, sines, half, position, eps,
                     keys + (size_t(position) * kv + j) * kHead);
  } else {
    const unsigned j = h - heads - kv;
    const bf16* v = row + heads * 2 * kHead + kv * kHead + j * kHead;
    bf16* cell = values + (size_t(position) * kv + j) * kHead;
    for (unsigned d = threadIdx.x; d < kHead; d += 128) cell[d] = v[d];
  }
}
PELK_KERNEL(pk_135, 128)

// Gated attention of n query rows over the cache, g rows of `group` heads a block.
extern "C" __global__ void __launch_bounds__(1024)
    pk_1(const bf16* queries, int query_stride, const bf16* mixed, int mixed_stride, const bf16* keys,
         const bf16* values, const int* positions, bf16* out, int out_stride, int n, int heads, int kv, int g,
         float scale) {
  gated_attention_rows(queries, query_stride, mixed, mixed_stride, keys, values, positions, out, out_stride, n, heads,
                       kv, g, scale);
}
PELK_KERNEL(pk_1, 1024)

// One query's attention split over 16 blocks of positions per kv head, block (1, kv head, split) of
// one warp per head of the group: queries, their width, K and V regions, positions, rows (1),
// heads, kv heads, scale, partials (heads x splits x 258 f32), splits.
extern "C" __global__ void __launch_bounds__(512)
    pk_3(const bf16* queries, int query_stride, const bf16* keys, const bf16* values, const int* positions, int rows,
         int heads, int kv, float scale, float* partials, int splits) {
  (void)rows;
  (void)query_stride;
  PELK_DYNAMIC_SHARED(unsigned char, raw);
  bf16* staged = reinterpret_cast<bf16*>(raw);
  const unsigned warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const unsigned group = unsigned(heads / kv), kv_head = blockIdx.y, split = blockIdx.z;
  const unsigned head = kv_head * group + warp;
  const unsigned length = unsigned(positions[0]) + 1;
  const unsigned share = (length + unsigned(splits) - 1) / unsigned(splits);
  const unsigned from = min(length, split * share), to = min(length, from + share);
  float qf[8];
  for (unsigned j = 0; j < 8; ++j) {
    staged[warp * kHead + lane * 8 + j] = queries[head * kHead + lane * 8 + j];
    qf[j] = __bfloat162float(staged[warp * kHead + lane * 8 + j]);
  }
  RowSoftmax r;
  attend_positions(r, qf, keys, values, unsigned(kv), kv_head, from, to, scale);
  float* p = partials + (size_t(head) * unsigned(splits) + split) * kPartial;
  if (lane == 0) {
    p[0] = r.max;
    p[1] = r.sum;
  }
  for (unsigned j = 0; j < 8; ++j) p[2 + lane * 8 + j] = r.acc[j];
}
PELK_KERNEL(pk_3, 512)

// Merges each query row's splits and applies the output gate, block (row, head) of 256 threads:
// partials (row by row, heads x splits each), splits, mixed rows and their width, output and its
// width, heads.
extern "C" __global__ void __launch_bounds__(256)
    pk_2(const float* partials, int splits, const bf16* mixed, int mixed_stride, bf16* out, int out_stride, int heads) {
  const unsigned head = blockIdx.y, d = threadIdx.x;
  const float* p = partials + (size_t(blockIdx.x) * unsigned(heads) + head) * unsigned(splits) * kPartial;
  float m = -INFINITY;
  for (int s = 0; s < splits; ++s)
    if (p[s * kPartial + 1] > 0.0f) m = fmaxf(m, p[s * kPartial]);
  float sum = 0.0f, value = 0.0f;
  for (int s = 0; s < splits; ++s) {
    const float* q = p + s * kPartial;
    if (q[1] <= 0.0f) continue;
    const float k = exp2f(q[0] - m);
    sum += q[1] * k;
    value += q[2 + d] * k;
  }
  const size_t t = blockIdx.x;
  const float gate = __bfloat162float(mixed[t * unsigned(mixed_stride) + head * 2 * kHead + kHead + d]);
  out[t * unsigned(out_stride) + head * kHead + d] = __float2bfloat16(value / sum * sigmoid(gate));
}
PELK_KERNEL(pk_2, 256)
