// The row norm of the norm kernels: one block per row of `width` bf16 values, a float
// accumulation over the row. The weight is used as (offset + w): offset 0 for the plain norm,
// 1 for the zero-centred weights of the Qwen 3.5 family.
#pragma once

#include "common.cuh"

namespace pelk_kernels {

// y = x / sqrt(mean(x^2) + eps) * (offset + w), in float, rounded to bf16 once.
__device__ __forceinline__ void rms_norm_row(const bf16* x, const bf16* w, bf16* y, unsigned width, float eps,
                                             float offset) {
  __shared__ float scratch[32];
  float sum = 0.0f;
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) {
    float v = __bfloat162float(x[i]);
    sum += v * v;
  }
  float scale = rsqrtf(block_sum(sum, scratch) / float(width) + eps);
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x)
    y[i] = __float2bfloat16(__bfloat162float(x[i]) * scale * (offset + __bfloat162float(w[i])));
}

// residual += delta (rounded to bf16, as the stream is kept), then normed = rms_norm(residual).
__device__ __forceinline__ void add_rms_norm_row(bf16* residual, const bf16* delta, const bf16* w, bf16* normed,
                                                 unsigned width, float eps, float offset) {
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x)
    residual[i] = __float2bfloat16(__bfloat162float(residual[i]) + __bfloat162float(delta[i]));
  __syncthreads();
  rms_norm_row(residual, w, normed, width, eps, offset);
}

}  // namespace pelk_kernels
