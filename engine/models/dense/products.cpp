/*
 * Carries out y = x W^T for a packed matrix, either directly in the GPU library or by unpacking W
 * to bfloat16 and running a dense GEMM. run_product makes the choice: the policy filters by size,
 * then product_way asks the library. The dense route writes W into the shared unpack scratch, and
 * the GEMM reads it from there on the same stream. The library wrappers pick the mma or mma12
 * entry point from the tensor's variant and turn plain matrices away before calling it.
 */
#include "models/dense/products.h"

namespace pelk {

namespace {

bool is_mma12(const DeviceTensor& m) { return m.variant == TensorVariant::mma12; }

// The host words the library reads to know the pack's form.
const uint32_t* pack_words(const DeviceTensor& m) {
  // The two layouts keep these words in different members, so this test must agree with the one
  // that picks the library function.
  return is_mma12(m) ? reinterpret_cast<const uint32_t*>(m.mma12_params.data()) : m.words.data();
}

Status refuse_plain(const DeviceTensor& m) {
  if (m.variant == TensorVariant::plain) return std::string("a plain matrix has no packed product");
  return std::nullopt;
}

}  // namespace

Result<ProductWay, std::string> product_way(const GpuLibrary& lib, int32_t gpu, const DeviceTensor& m, uint64_t n) {
  if (Status s = refuse_plain(m)) return err(std::move(*s));
  using Fn = int32_t (*)(int32_t, int64_t, int64_t, int64_t, int32_t*, int64_t*);
  ProductWay w;
  // The library fills w.way and w.bytes through the pointers, so w is returned after the status
  // check has passed.
  const int32_t r = lib.as<Fn>(is_mma12(m) ? GpuFn::mma12_way : GpuFn::mma_way)(
      gpu, int64_t(m.rows), int64_t(m.cols), int64_t(n), &w.way, &w.bytes);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return err(std::move(*e));
  return w;
}

Status unpack_rows(const GpuLibrary& lib, const DeviceTensor& m, uint64_t row0, uint64_t rows, CUdeviceptr out,
                   CUstream stream) {
  if (Status s = refuse_plain(m)) return s;
  using Fn = int32_t (*)(const void*, const void*, const void*, const uint32_t*, int64_t, int64_t, int64_t, void*,
                         int64_t, void*);
  const int32_t r = lib.as<Fn>(is_mma12(m) ? GpuFn::mma12_unpack : GpuFn::mma_unpack)(
      reinterpret_cast<const void*>(m.data_ptr()), reinterpret_cast<const void*>(m.second_ptr()),
      reinterpret_cast<const void*>(m.third_ptr()), pack_words(m), int64_t(m.cols), int64_t(row0), int64_t(rows),
      reinterpret_cast<void*>(out), 0, stream);
  return check_gpu_lib(lib.error_string(), r);
}

Status packed_linear(const GpuLibrary& lib, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y,
                     const ProductWorkspaces& ws, CUstream stream) {
  if (Status s = refuse_plain(m)) return s;
  using Fn = int32_t (*)(const void*, const void*, const void*, const uint32_t*, int64_t, int64_t, const void*,
                         int64_t, const void*, void*, int64_t, void*, size_t, void*, void*);
  // The casts must follow the parameter order of Fn exactly, because the function is fetched by
  // untyped lookup and the compiler cannot check it against the library.
  const int32_t r = lib.as<Fn>(is_mma12(m) ? GpuFn::mma12_linear : GpuFn::mma_linear)(
      reinterpret_cast<const void*>(m.data_ptr()), reinterpret_cast<const void*>(m.second_ptr()),
      reinterpret_cast<const void*>(m.third_ptr()), pack_words(m), int64_t(m.rows), int64_t(m.cols),
      reinterpret_cast<const void*>(x), int64_t(n), nullptr, reinterpret_cast<void*>(y), -1,
      reinterpret_cast<void*>(ws.first), size_t(ws.first_bytes), reinterpret_cast<void*>(ws.second), stream);
  return check_gpu_lib(lib.error_string(), r);
}

namespace {

// cuBLAS's public constants of the call.
constexpr int kOpN = 0, kOpT = 1, kBf16 = 14, kCompute32F = 68, kGemmDefault = -1;

Status cublas_product(const CublasHandle& c, CUstream stream, CUdeviceptr w, CUdeviceptr x, CUdeviceptr y,
                      uint64_t rows, uint64_t cols, uint64_t n) {
  if (int s = c.set_stream(c.handle, stream); s != 0) return "cublasSetStream: status " + std::to_string(s);
  const float alpha = 1.0f, beta = 0.0f;
  // cuBLAS reads matrices by column, so the row-major W [rows x cols] looks like [cols x rows]
  // with leading dimension cols, and kOpT turns it back. Likewise x looks like [cols x n] and
  // needs no transpose. The result, [rows x n] by column, is y [n x rows] by row. With beta 0 the
  // old contents of y do not matter.
  const int s = c.gemm_ex(c.handle, kOpT, kOpN, int(rows), int(n), int(cols), &alpha, reinterpret_cast<void*>(w),
                          kBf16, int(cols), reinterpret_cast<void*>(x), kBf16, int(cols), &beta,
                          reinterpret_cast<void*>(y), kBf16, int(rows), kCompute32F, kGemmDefault);
  if (s != 0) return "cublasGemmEx: status " + std::to_string(s);
  return std::nullopt;
}

}  // namespace

Status run_product(const ProductRunner& r, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y) {
  // The library is asked about the way when the policy already allows unpacking: 65 rows over 128
  // columns can pass, 64 rows go straight to the packed product. wide_rows_multiple is a divisor
  // here and must not be 0.
  if (product_may_unpack(r.policy, n, m.cols) && m.rows % r.policy.wide_rows_multiple == 0) {
    auto way = product_way(r.lib, r.gpu, m, n);
    if (!way) return std::move(way.error());
    if (way->way == 0 || way->way == 5) {
      // Each bfloat16 value takes 2 bytes, so a 1024 x 512 matrix needs 1,048,576 bytes. Checking
      // first keeps the unpack from writing past the scratch.
      if (r.unpack_scratch.bytes < m.rows * m.cols * 2)
        return "the unpack scratch holds " + std::to_string(r.unpack_scratch.bytes) + " bytes, where a " +
               std::to_string(m.rows) + " x " + std::to_string(m.cols) + " matrix needs " +
               std::to_string(m.rows * m.cols * 2);
      // Unpack and GEMM share r.stream, which runs them in order without a host wait. The scratch
      // is overwritten by each product that comes this way.
      if (Status s = unpack_rows(r.lib, m, 0, m.rows, r.unpack_scratch.ptr, r.stream)) return s;
      if (r.cublas) return cublas_product(*r.cublas, r.stream, r.unpack_scratch.ptr, x, y, m.rows, m.cols, n);
      const size_t tile = choose_gemm_tile(r.kernels.tiles, uint32_t(n), uint32_t(m.rows), uint32_t(m.cols));
      return launch_gemm(r.kernels.tiles, r.stream, tile, x, r.unpack_scratch.ptr, y, uint32_t(n), uint32_t(m.rows),
                         uint32_t(m.cols));
    }
  }
  return packed_linear(r.lib, m, x, n, y, r.workspaces, r.stream);
}

}  // namespace pelk
