// One output column of a plain bf16 matrix times one row, y = x W^T, a warp a column: the row sum
// in f32 over lanes striding the depth, rounded to bf16 once.
#pragma once

#include "common.cuh"

namespace pelk_kernels {

// Every lane of the warp calls it; lane 0 writes y[t][col]. Columns at or past n write nothing.
__device__ __forceinline__ void plain_product_column(const bf16* x, int x_stride, const bf16* w, bf16* y, int y_stride,
                                                     int n, int k, size_t t, unsigned col) {
  const unsigned lane = threadIdx.x % 32;
  if (col >= unsigned(n)) return;
  const bf16* row = x + t * unsigned(x_stride);
  const bf16* weights = w + size_t(col) * unsigned(k);
  float sum = 0.0f;
  for (unsigned i = lane; i < unsigned(k); i += 32) sum += __bfloat162float(row[i]) * __bfloat162float(weights[i]);
  sum = warp_sum(sum);
  if (lane == 0) y[t * unsigned(y_stride) + col] = __float2bfloat16(sum);
}

}  // namespace pelk_kernels
