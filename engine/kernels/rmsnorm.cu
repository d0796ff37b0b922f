// Row norms: one block per row of `width` bf16 values, a float accumulation over the row.
#include "row_norm.cuh"

using namespace pelk_kernels;

// RMS norm of `rows` rows (one per block): input, weight, output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_187(const bf16* x, const bf16* w, bf16* y, unsigned width, float eps) {
  size_t row = blockIdx.x;
  rms_norm_row(x + row * width, w, y + row * width, width, eps, 0.0f);
}
PELK_KERNEL(pk_187, 1024)

// Residual add and RMS norm: residual stream, layer output, weight, normed output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_190(bf16* residual, const bf16* delta, const bf16* w, bf16* normed, unsigned width, float eps) {
  size_t row = blockIdx.x;
  add_rms_norm_row(residual + row * width, delta + row * width, w, normed + row * width, width, eps, 0.0f);
}
PELK_KERNEL(pk_190, 1024)
