// Every weight product of the Nemotron-H engine: plain bf16 matrices through pk_196, packed ones
// through the GPU library's linear product or, for large batches whose way asks for it, unpacked
// once and multiplied densely (cuBLAS, or the engine's generic tiles).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "gpu/dev.h"
#include "gpu/kern_nh.h"
#include "models/dense/policy.h"
#include "models/dense/products.h"
#include "weights/upload.h"

namespace pelk {

// The rule of large products: cuBLAS only for a chunk above 64 rows and not on compute capability
// 8.9; without it the generic tiles stand in on majors 8 and 9 (`own_gemm`, the engine's
// `tiled_fallback`); only matrices of N a multiple of 128 and K a multiple of 64 unpack.
ProductPolicy nh_product_policy(uint64_t chunk, int32_t major, int32_t minor, bool cublas_loaded);

// What a product runs on: the engine's library, generic kernels, policy, cuBLAS, `gpu_kind`,
// `unpacked`, `workspace` and `aux`, and stream (the runner), and its kernel set (pk_196).
struct NhProducts {
  ProductRunner runner;
  const NhKernels& kernels;
};

// y [tokens x N] = x [tokens x K] W^T for a weight of any form: plain through launch_pk_196_nh,
// packed through nh_gemm.
Status nh_product(const NhProducts& p, const DeviceTensor& w, CUdeviceptr x, uint64_t tokens, CUdeviceptr y);

// The same for a packed weight: at 65 tokens or more, with cuBLAS or the tiles, K % 64 == 0 and
// N % 128 == 0, the library's way is asked, and ways 0 and 5 unpack the whole matrix into
// `unpacked` and multiply densely; everything else is the library's linear product (way -1).
Status nh_gemm(const ProductRunner& r, const DeviceTensor& w, CUdeviceptr x, uint64_t tokens, CUdeviceptr y);

}  // namespace pelk
