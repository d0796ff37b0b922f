/*
 * Finds a usable cuBLAS by trying library names in order of preference and wraps the first working
 * one in a move-only handle. Each candidate must open, supply the needed symbols and create a
 * handle, or the search moves on to the next. The entry points travel with the handle, so its
 * owner can destroy it without a global table.
 */
#include "gpu/ffi_cublas.h"

#include <utility>

#include "base/shared_lib.h"

namespace pelk {

// The members already hold their null defaults here, so the assignment finds no old handle to
// destroy.
CublasHandle::CublasHandle(CublasHandle&& o) noexcept { *this = std::move(o); }

CublasHandle& CublasHandle::operator=(CublasHandle&& o) noexcept {
  if (this != &o) {
    if (destroy && handle) destroy(handle);
    path = std::move(o.path);
    create = o.create;
    destroy = o.destroy;
    set_stream = o.set_stream;
    gemm_ex = o.gemm_ex;
    // The source keeps its function pointers; the null handle alone stops its destructor from
    // destroying the same handle twice.
    handle = std::exchange(o.handle, nullptr);
  }
  return *this;
}

CublasHandle::~CublasHandle() {
  if (destroy && handle) destroy(handle);
}

std::vector<std::string> cublas_candidates_in(const std::optional<std::string>& exe_dir) {
  std::vector<std::string> out;
  for (const char* name : {"libcublas.so.13", "libcublas.so.12"}) {
    // A directory of "/opt/x" gives "/opt/x/libcublas.so.13", and "/opt/x/" gives the same without
    // a doubled slash.
    if (exe_dir) out.push_back(*exe_dir + (exe_dir->ends_with('/') ? "" : "/") + name);
    out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> cublas_candidates() { return cublas_candidates_in(executable_dir()); }

CublasBinding bind_cublas(void* library) {
  const char* names[] = {"cublasCreate_v2", "cublasDestroy_v2", "cublasSetStream_v2", "cublasGemmEx"};
  void* found[4];
  for (int i = 0; i < 4; ++i) {
    found[i] = find_symbol(library, names[i]);
    if (!found[i]) return {std::nullopt, std::string("no ") + names[i]};
  }
  return {CublasFns{reinterpret_cast<CublasHandle::CreateFn>(found[0]),
                    reinterpret_cast<CublasHandle::DestroyFn>(found[1]),
                    reinterpret_cast<CublasHandle::SetStreamFn>(found[2]),
                    reinterpret_cast<CublasHandle::GemmExFn>(found[3])},
          {}};
}

std::optional<CublasHandle> load_cublas_from(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    auto lib = open_shared_library(path);
    if (!lib) continue;
    auto b = bind_cublas(*lib);
    if (!b.fns) continue;
    void* h = nullptr;
    // A library can bind and still fail to create a handle; the older name then gets its turn.
    if (b.fns->create(&h) != 0) continue;
    CublasHandle out;
    out.path = path;
    out.create = b.fns->create;
    out.destroy = b.fns->destroy;
    out.set_stream = b.fns->set_stream;
    out.gemm_ex = b.fns->gemm_ex;
    out.handle = h;
    return out;
  }
  return std::nullopt;
}

std::optional<CublasHandle> load_cublas() { return load_cublas_from(cublas_candidates()); }

}  // namespace pelk
