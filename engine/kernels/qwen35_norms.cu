// Row norms of the Qwen 3.5 layer step. The residual-stream norms are zero-centred:
// y = x * rsqrt(mean(x^2) + eps) * (1 + w), in f32, rounded to bf16 once. The gated norm of a value
// head multiplies by w (f32, bf16-exact) and then by SiLU(z). Rows between kernels are bf16.
#include "plain_product.cuh"
#include "row_norm.cuh"

namespace pelk_kernels {

// One value head of 128 values, in place: x = norm(x) * w * SiLU(z).
__device__ void gated_head_norm(bf16* x, const bf16* z, const float* w, float eps) {
  __shared__ float scratch[32];
  const unsigned i = threadIdx.x;
  const float v = __bfloat162float(x[i]);
  const float scale = rsqrtf(block_sum(v * v, scratch) / 128.0f + eps);
  const float gate = __bfloat162float(z[i]);
  x[i] = __float2bfloat16(v * scale * w[i] * (gate / (1.0f + expf(-gate))));
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Zero-centred RMS norm of rows (one per block): input, weight, output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_188(const bf16* x, const bf16* w, bf16* y, unsigned width, float eps) {
  const size_t row = blockIdx.x;
  rms_norm_row(x + row * width, w, y + row * width, width, eps, 1.0f);
}
PELK_KERNEL(pk_188, 1024)

// Residual add, then the zero-centred norm: residual rows, added rows, weight, output, width, epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_189(bf16* residual, const bf16* added, const bf16* w, bf16* y, unsigned width, float eps) {
  const size_t row = blockIdx.x;
  add_rms_norm_row(residual + row * width, added + row * width, w, y + row * width, width, eps, 1.0f);
}
PELK_KERNEL(pk_189, 1024)

// Gated norm per value head, block (token, head) of 128 threads: the delta rule's output rows (nv x
// 128 a row, in place), z (the first z value of row 0) with the row width it sits in, the f32
// weight, value heads, epsilon.
extern "C" __global__ void __launch_bounds__(128)
    pk_58(bf16* x, const bf16* z, int z_stride, const float* w, int value_heads, float eps) {
  const size_t t = blockIdx.x, head = blockIdx.y;
  gated_head_norm(x + (t * unsigned(value_heads) + head) * 128, z + t * unsigned(z_stride) + head * 128, w, eps);
}
PELK_KERNEL(pk_58, 128)

// Plain bf16 matrix times rows, y = x W^T, eight output columns per block of eight warps: input
// rows and their width, the matrix (n rows of k), output rows and their width, n, k.
extern "C" __global__ void __launch_bounds__(256)
    pk_196(const bf16* x, int x_stride, const bf16* w, bf16* y, int y_stride, int n, int k) {
  plain_product_column(x, x_stride, w, y, y_stride, n, k, blockIdx.x, blockIdx.y * 8 + threadIdx.x / 32);
}
PELK_KERNEL(pk_196, 256)
