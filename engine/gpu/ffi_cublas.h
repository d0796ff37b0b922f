// cuBLAS, opened at run time when present: four entry points and one handle.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelk {

struct CublasHandle {
  using CreateFn = int (*)(void** handle);
  using DestroyFn = int (*)(void* handle);
  using SetStreamFn = int (*)(void* handle, void* stream);
  // cublasGemmEx with cuBLAS's documented C signature.
  using GemmExFn = int (*)(void* handle, int transa, int transb, int m, int n, int k, const void* alpha,
                           const void* A, int Atype, int lda, const void* B, int Btype, int ldb, const void* beta,
                           void* C, int Ctype, int ldc, int computeType, int algo);

  std::string path;
  CreateFn create = nullptr;
  DestroyFn destroy = nullptr;
  SetStreamFn set_stream = nullptr;
  GemmExFn gemm_ex = nullptr;
  void* handle = nullptr;

  CublasHandle() = default;
  CublasHandle(const CublasHandle&) = delete;
  CublasHandle& operator=(const CublasHandle&) = delete;
  CublasHandle(CublasHandle&& o) noexcept;
  CublasHandle& operator=(CublasHandle&& o) noexcept;
  ~CublasHandle();
};

struct CublasFns {
  CublasHandle::CreateFn create;
  CublasHandle::DestroyFn destroy;
  CublasHandle::SetStreamFn set_stream;
  CublasHandle::GemmExFn gemm_ex;
};

// libcublas.so.13 then libcublas.so.12, each beside the executable (when its directory is known)
// and then by bare name.
std::vector<std::string> cublas_candidates();
std::vector<std::string> cublas_candidates_in(const std::optional<std::string>& exe_dir);

// The four entry points, or "no {symbol}" for the first one missing.
struct CublasBinding {
  std::optional<CublasFns> fns;
  std::string error;
};
CublasBinding bind_cublas(void* library);

// The first candidate that opens, binds and creates a handle; nothing (and no message) otherwise.
std::optional<CublasHandle> load_cublas();
std::optional<CublasHandle> load_cublas_from(const std::vector<std::string>& candidates);

}  // namespace pelk
