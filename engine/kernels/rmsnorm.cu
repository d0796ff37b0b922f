// Row norms: one block per row of `width` bf16 values, a float accumulation over the row.
#include "common.cuh"

namespace pelk_kernels {

// y = x / sqrt(mean(x^2) + eps) * w, in float, rounded to bf16 once.
__device__ void rms_norm_row(const bf16* x, const bf16* w, bf16* y, unsigned width, float eps) {
  __shared__ float scratch[32];
  float sum = 0.0f;
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) {
    float v = __bfloat162float(x[i]);
    sum += v * v;
  }
  float scale = rsqrtf(block_sum(sum, scratch) / float(width) + eps);
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x)
    y[i] = __float2bfloat16(__bfloat162float(x[i]) * scale * __bfloat162float(w[i]));
}

// residual += delta (rounded to bf16, as the stream is kept), then normed = rms_norm(residual).
__device__ void add_rms_norm_row(bf16* residual, const bf16* delta, const bf16* w, bf16* normed, unsigned width,
                                 float eps) {
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x)
    residual[i] = __float2bfloat16(__bfloat162float(residual[i]) + __bfloat162float(delta[i]));
  __syncthreads();
  rms_norm_row(residual, w, normed, width, eps);
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// RMS norm of `rows` rows (one per block): input, weight, output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_187(const bf16* x, const bf16* w, bf16* y, unsigned width, float eps) {
  size_t row = blockIdx.x;
  rms_norm_row(x + row * width, w, y + row * width, width, eps);
}
PELK_KERNEL(pk_187, 1024)

// Residual add and RMS norm: residual stream, layer output, weight, normed output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_190(bf16* residual, const bf16* delta, const bf16* w, bf16* normed, unsigned width, float eps) {
  size_t row = blockIdx.x;
  add_rms_norm_row(residual + row * width, delta + row * width, w, normed + row * width, width, eps);
}
PELK_KERNEL(pk_190, 1024)
