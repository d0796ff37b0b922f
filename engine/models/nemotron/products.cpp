#include "models/nemotron/products.h"

namespace pelk {

namespace {

constexpr uint64_t kWideRowsMultiple = 128;

}  // namespace

ProductPolicy nh_product_policy(uint64_t chunk, int32_t major, int32_t minor, bool cublas_loaded) {
  // A chunk of 0 runs one row a pass.
  ProductPolicy p = choose_product_policy(chunk == 0 ? 1 : chunk, major, minor, cublas_loaded);
  p.rows = chunk == 0 ? 1 : chunk;
  p.wide_rows_multiple = kWideRowsMultiple;
  return p;
}

Status nh_product(const NhProducts& p, const DeviceTensor& w, CUdeviceptr x, uint64_t tokens, CUdeviceptr y) {
  if (w.variant == TensorVariant::plain)
    return launch_pk_196_nh(p.kernels, p.runner.stream, x, int32_t(w.cols), w.data.ptr, y, int32_t(w.rows),
                            int32_t(w.rows), int32_t(w.cols), uint32_t(tokens));
  return nh_gemm(p.runner, w, x, tokens, y);
}

Status nh_gemm(const ProductRunner& r, const DeviceTensor& w, CUdeviceptr x, uint64_t tokens, CUdeviceptr y) {
  // The dense engine's road with this engine's shape rule, and cuBLAS exactly when it is there.
  ProductPolicy policy = r.policy;
  policy.cublas = r.cublas != nullptr;
  policy.wide_rows_multiple = kWideRowsMultiple;
  const ProductRunner own{r.lib, r.kernels, policy, r.cublas, r.gpu, r.unpack_scratch, r.workspaces, r.stream};
  return run_product(own, w, x, tokens, y);
}

}  // namespace pelk
