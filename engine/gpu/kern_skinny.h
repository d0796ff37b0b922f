// The skinny products of the qwen4x engine: a matrix in the block layouts i4, i5 or i6 (the GPU
// library's lossy layouts) times 1 to 8 rows of activations, 64 output rows a block of 256
// threads, and the same over a range of the matrix's 64-row bands for one row.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// The three kernels, one a layout.
struct SkinnyKernels {
  CUfunction pk_193 = nullptr;  // i4
  CUfunction pk_194 = nullptr;  // i5
  CUfunction pk_195 = nullptr;  // i6
};
Result<SkinnyKernels, std::string> load_skinny_kernels(CUmodule module);

// What the skinny products read of a device matrix: its form (0 words, 1 mma12, 2 plain), word 0
// (the layout's tag in bits 24 to 31: 6 i4, 5 i5, 4 i6), the data and scale blocks, and its shape.
struct SkinnyMatrix {
  uint32_t variant = 0;
  uint32_t word0 = 0;
  CUdeviceptr data = 0, blocks = 0;
  uint64_t rows = 0, columns = 0;
};
// The view of a device tensor (the weights' `DeviceTensor`: variant, words, data, second, rows, cols).
template <class Tensor>
SkinnyMatrix skinny_matrix(const Tensor& t) {
  return {uint32_t(t.variant), t.words[0], t.data.ptr, t.second.ptr, t.rows, t.cols};
}

// y [n x rows] = x [n x columns] times the matrix, transposed; n from 1 to 8.
Status launch_skinny_product(const SkinnyKernels& k, CUstream stream, const SkinnyMatrix& w, CUdeviceptr x,
                             CUdeviceptr y, uint32_t n);
// Rows first to end of the product with one row of x, into y's values first to end.
Status launch_skinny_products(const SkinnyKernels& k, CUstream stream, const SkinnyMatrix& w, CUdeviceptr x,
                              CUdeviceptr y, uint64_t first, uint64_t end);

// The argument record of a skinny launch and its array in the kernel's order.
struct SkinnyArgs {
  CUdeviceptr data = 0, blocks = 0, x = 0, y = 0;  // bytes 0, 8, 16, 24
  uint32_t rows = 0, columns = 0, n = 0;            // bytes 32, 36, 40
};
LaunchArgs skinny_launch_args(SkinnyArgs& r);

}  // namespace pelk
