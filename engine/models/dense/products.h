// The GPU library's calls on a packed matrix, chosen by its layout (mma or mma12): the way of a
// product, decoding rows to bfloat16, and the packed product y = x W^T.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "models/dense/policy.h"
#include "weights/upload.h"

namespace pelk {

struct ProductWay {
  int32_t way = 0;  // 0 and 5: unpack, then a dense product
  int64_t bytes = 0;
};

Result<ProductWay, std::string> product_way(const GpuLibrary& lib, int32_t gpu, const DeviceTensor& m, uint64_t n);

// Rows row0 .. row0 + rows - 1 (row0 a multiple of 64) as rows x cols bf16 values at `out`.
Status unpack_rows(const GpuLibrary& lib, const DeviceTensor& m, uint64_t row0, uint64_t rows, CUdeviceptr out,
                   CUstream stream);

struct ProductWorkspaces {
  CUdeviceptr first = 0;
  uint64_t first_bytes = 0;
  CUdeviceptr second = 0;
};

// y [n x rows] = x [n x cols] times the matrix transposed, in the library's packed product.
Status packed_linear(const GpuLibrary& lib, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y,
                     const ProductWorkspaces& ws, CUstream stream);

// Everything a product of the dense engine may use.
struct ProductRunner {
  const GpuLibrary& lib;
  const GenericKernels& kernels;
  const ProductPolicy& policy;
  const CublasHandle* cublas;  // null without cuBLAS
  int32_t gpu = 0;             // the library's GPU index
  const DeviceBuffer& unpack_scratch;
  ProductWorkspaces workspaces;
  CUstream stream = nullptr;
};

// y [n x rows] = x [n x cols] W^T. Large products whose way says so unpack W once and run a dense
// GEMM (cuBLAS when loaded, else the engine's tiles); the others use the library's packed product.
Status run_product(const ProductRunner& r, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y);

}  // namespace pelk
