// The query/key step of attention: RMS norm of each 128-wide head with the layer's norm weight,
// then the rotary embedding of the row's position (rotate-half form: dimension i turns with i + 64).
// Rounded to bf16 where the reference model rounds: the normed head, its product with the weight,
// each rotary product and their sum.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kHeadDim = 128;
constexpr unsigned kHalf = kHeadDim / 2;

__device__ __forceinline__ float rounded(float x) { return __bfloat162float(__float2bfloat16(x)); }

// One head of one row: 64 threads, thread i takes dimensions i and i + 64.
__device__ void norm_and_rotate_head(const bf16* x, const bf16* weight, const bf16* cos_row, const bf16* sin_row,
                                     bf16* out, float eps) {
  __shared__ float scratch[32];
  unsigned i = threadIdx.x;
  float x1 = i < kHalf ? __bfloat162float(x[i]) : 0.0f, x2 = i < kHalf ? __bfloat162float(x[i + kHalf]) : 0.0f;
  float scale = rsqrtf(block_sum(x1 * x1 + x2 * x2, scratch) / float(kHeadDim) + eps);
  if (i >= kHalf) return;
  float y1 = rounded(rounded(x1 * scale) * __bfloat162float(weight[i]));
  float y2 = rounded(rounded(x2 * scale) * __bfloat162float(weight[i + kHalf]));
  float c = __bfloat162float(cos_row[i]), s = __bfloat162float(sin_row[i]);
  out[i] = __float2bfloat16(rounded(y1 * c) + rounded(-y2 * s));
  out[i + kHalf] = __float2bfloat16(rounded(y2 * c) + rounded(y1 * s));
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// QKV product rows, their row stride, query norm weight, key norm weight, cosines, sines (64 a
// position), positions (32-bit a row), queries out (heads x 128 a row), keys out (kv_heads x 128 a
// row), heads, kv_heads, epsilon: grid (rows, heads + kv_heads), block 64.
extern "C" __global__ void __launch_bounds__(64)
    pk_136(const bf16* qkv, int stride, const bf16* q_norm, const bf16* k_norm, const bf16* cosines,
           const bf16* sines, const int* positions, bf16* queries, bf16* keys, int heads, int kv_heads, float eps) {
  unsigned row = blockIdx.x, head = blockIdx.y;
  const bf16* x = qkv + size_t(row) * unsigned(stride) + head * kHeadDim;  // keys follow the queries
  size_t position = size_t(unsigned(positions[row]));
  const bf16* c = cosines + position * kHalf;
  const bf16* s = sines + position * kHalf;
  if (head < unsigned(heads)) {
    norm_and_rotate_head(x, q_norm, c, s, queries + (size_t(row) * unsigned(heads) + head) * kHeadDim, eps);
  } else {
    unsigned kv_head = head - unsigned(heads);
    norm_and_rotate_head(x, k_norm, c, s, keys + (size_t(row) * unsigned(kv_heads) + kv_head) * kHeadDim, eps);
  }
}
PELK_KERNEL(pk_136, 64)
