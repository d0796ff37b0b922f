// The row kernels of the Gemma 4 layer step. Norms scale by the stored weight (no offset) and are
// computed in f32 and rounded to bf16 once, as the reference model does; elementwise products of
// bf16 tensors (the embedding scale, the rotary terms, the layer scalar, GELU times up) round after
// each product. Rows between kernels are bf16.
#include "row_norm.cuh"

namespace pelk_kernels {

__device__ __forceinline__ float bf16_round(float x) { return __bfloat162float(__float2bfloat16(x)); }

// x = round(x * scale) in place, then normed = rms_norm(x) with weight w.
__device__ void scale_and_norm_row(bf16* x, float scale, const bf16* w, bf16* normed, unsigned width, float eps) {
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x)
    x[i] = __float2bfloat16(__bfloat162float(x[i]) * scale);
  __syncthreads();
  rms_norm_row(x, w, normed, width, eps, 0.0f);
}

// x += rms_norm(added) with `post` (times the layer scalar when there is one), then normed =
// rms_norm(x) with `next`.
__device__ void add_normed_block_row(bf16* x, const bf16* added, const bf16* post, const bf16* layer_scalar,
                                     const bf16* next, bf16* normed, unsigned width, float eps) {
  __shared__ float scratch[32];
  float sum = 0.0f;
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) {
    const float v = __bfloat162float(added[i]);
    sum += v * v;
  }
  const float scale = rsqrtf(block_sum(sum, scratch) / float(width) + eps);
  const float scalar = layer_scalar ? __bfloat162float(layer_scalar[0]) : 1.0f;
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) {
    const float block = bf16_round(__bfloat162float(added[i]) * scale * __bfloat162float(post[i]));
    float v = bf16_round(__bfloat162float(x[i]) + block);
    if (layer_scalar) v = v * scalar;
    x[i] = __float2bfloat16(v);
  }
  __syncthreads();
  rms_norm_row(x, next, normed, width, eps, 0.0f);
}

// One head of one row, D/2 threads: thread i takes dimensions i and i + D/2, a rotary pair when
// i < pairs. With a weight: y = rms_norm(x) * w, rotated at `position`; without: the weightless
// norm of a value head, not rotated.
template <unsigned D>
__device__ void norm_rotate_head_pairs(const bf16* x, const bf16* w, const bf16* cosines, const bf16* sines,
                                       unsigned pairs, unsigned position, float eps, bool rotate, bf16* out) {
  __shared__ float scratch[32];
  constexpr unsigned half = D / 2;
  const unsigned i = threadIdx.x;
  const float a = __bfloat162float(x[i]), b = __bfloat162float(x[i + half]);
  const float scale = rsqrtf(block_sum(a * a + b * b, scratch) / float(D) + eps);
  const float y1 = bf16_round(a * scale * (w ? __bfloat162float(w[i]) : 1.0f));
  const float y2 = bf16_round(b * scale * (w ? __bfloat162float(w[i + half]) : 1.0f));
  if (!rotate || i >= pairs) {
    out[i] = __float2bfloat16(y1);
    out[i + half] = __float2bfloat16(y2);
    return;
  }
  const float c = __bfloat162float(cosines[size_t(position) * pairs + i]);
  const float s = __bfloat162float(sines[size_t(position) * pairs + i]);
  out[i] = __float2bfloat16(bf16_round(y1 * c) + bf16_round(-y2 * s));
  out[i + half] = __float2bfloat16(bf16_round(y2 * c) + bf16_round(y1 * s));
}

// Block (row, head) over the query heads, then the KV heads: queries into their rows, keys and
// values into the cache slot of the row's position (position mod the cache's positions). Without
// separate values (a shared key-value projection) the values are the weightless norm of the keys'
// projection before their norm and rotary.
template <unsigned D>
__device__ void prepare_heads(const bf16* qkv, int stride, const bf16* q_norm, const bf16* k_norm,
                              const bf16* cosines, const bf16* sines, unsigned pairs, const int* positions,
                              unsigned slots, bf16* queries, bf16* keys, bf16* values, unsigned heads, unsigned kv,
                              unsigned separate_values, float eps) {
  const unsigned t = blockIdx.x, h = blockIdx.y;
  const unsigned position = unsigned(positions[t]);
  const bf16* row = qkv + size_t(t) * unsigned(stride);
  if (h < heads) {
    norm_rotate_head_pairs<D>(row + h * D, q_norm, cosines, sines, pairs, position, eps, true,
                              queries + (size_t(t) * heads + h) * D);
    return;
  }
  const unsigned j = h - heads;
  const size_t cell = (size_t(position % slots) * kv + j) * D;
  const bf16* k = row + heads * D + j * D;
  const bf16* v = separate_values ? row + heads * D + kv * D + j * D : k;
  norm_rotate_head_pairs<D>(k, k_norm, cosines, sines, pairs, position, eps, true, keys + cell);
  norm_rotate_head_pairs<D>(v, nullptr, cosines, sines, pairs, position, eps, false, values + cell);
}

__device__ __forceinline__ float gelu_tanh(float x) {
  return 0.5f * x * (1.0f + tanhf(0.7978845608028654f * (x + 0.044715f * x * x * x)));
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// RMS norm of rows, one a block: input, weight, output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_56(const bf16* x, const bf16* w, bf16* y, unsigned width, float eps) {
  const size_t row = blockIdx.x;
  rms_norm_row(x + row * width, w, y + row * width, width, eps, 0.0f);
}
PELK_KERNEL(pk_56, 1024)

// The embedded rows times the embedding scale (in place), and their norm: rows, scale, the first
// layer's input norm, normed rows, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_49(bf16* x, float scale, const bf16* w, bf16* normed, unsigned width, float eps) {
  const size_t row = blockIdx.x;
  scale_and_norm_row(x + row * width, scale, w, normed + row * width, width, eps);
}
PELK_KERNEL(pk_49, 1024)

// A normed block output added to the residual stream, and the next block's normed input: rows,
// block outputs, their norm, the layer scalar (null for none), the next norm, normed rows, width,
// epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_42(bf16* x, const bf16* added, const bf16* post, const bf16* layer_scalar, const bf16* next, bf16* normed,
          unsigned width, float eps) {
  const size_t row = blockIdx.x;
  add_normed_block_row(x + row * width, added + row * width, post, layer_scalar, next, normed + row * width, width,
                       eps);
}
PELK_KERNEL(pk_42, 1024)

// Query and key norms, rotary and the cache write, block (row, head) of D/2 threads: q/k/v rows and
// their width, q and k norm weights, cosine and sine tables (pairs a position), pairs, positions,
// cache positions, queries out, K and V slices, heads, KV heads, separate values, epsilon.
#define PELK_GEMMA4_PREPARE(name, D)                                                                           \
  extern "C" __global__ void __launch_bounds__(D / 2)                                                          \
      name(const bf16* qkv, int stride, const bf16* q_norm, const bf16* k_norm, const bf16* cosines,            \
           const bf16* sines, unsigned pairs, const int* positions, unsigned slots, bf16* queries, bf16* keys,   \
           bf16* values, unsigned heads, unsigned kv, unsigned separate_values, float eps) {                    \
    prepare_heads<D>(qkv, stride, q_norm, k_norm, cosines, sines, pairs, positions, slots, queries, keys,      \
                     values, heads, kv, separate_values, eps);                                                 \
  }                                                                                                            \
  PELK_KERNEL(name, D / 2)
PELK_GEMMA4_PREPARE(pk_54, 256)
PELK_GEMMA4_PREPARE(pk_55, 512)

// GELU (tanh form) of the gate half times the up half, block (column stride, row): gate-and-up
// rows (size gate values, then size up values), output rows, size.
extern "C" __global__ void __launch_bounds__(256) pk_53(const bf16* gate_up, bf16* out, unsigned size) {
  const size_t t = blockIdx.y;
  const bf16* gate = gate_up + t * 2 * size;
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < size; i += gridDim.x * blockDim.x) {
    const float g = bf16_round(gelu_tanh(__bfloat162float(gate[i])));
    out[t * size + i] = __float2bfloat16(g * __bfloat162float(gate[size + i]));
  }
}
PELK_KERNEL(pk_53, 256)

// Logit soft-cap c * tanh(v / c) in place over `count` values: logits, count, c.
extern "C" __global__ void __launch_bounds__(256) pk_57(bf16* logits, unsigned count, float cap) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < count; i += gridDim.x * blockDim.x) {
    const float v = bf16_round(__bfloat162float(logits[i]) / cap);
    logits[i] = __float2bfloat16(bf16_round(tanhf(v)) * cap);
  }
}
PELK_KERNEL(pk_57, 256)

// The draft model's input: one embedded row times the embedding scale, followed by the carried
// hidden state: the row, scale, carried state, output (2 x width), width.
extern "C" __global__ void __launch_bounds__(256)
    pk_48(const bf16* x, float scale, const bf16* carried, bf16* out, unsigned width) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < width; i += gridDim.x * blockDim.x) {
    out[i] = __float2bfloat16(__bfloat162float(x[i]) * scale);
    out[width + i] = carried[i];
  }
}
PELK_KERNEL(pk_48, 256)
