// Binding of the GPU kernel library (libpelk_gpu_cuda13.so / libpelk_gpu_cuda12.so): the search,
// the version check, the table of functions found by hashed names, and the size queries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

constexpr int32_t kGpuLibApiVersion = 16;

// The 27 functions the engine binds, in binding order.
enum class GpuFn : uint32_t {
  api_version, cuda_version, error_string, gpu, mma_way, mma12_way, mma12_linear_workspace,
  mma12_linear, mma12_unpack, mma_linear_workspace, mma_linear, mma_unpack, moe_way,
  mma_moe_workspace, mma_moe, mma12_moe_workspace, mma12_moe, kv_leaf_bytes, kv_extra_bytes,
  kv_second_bytes, kv_write, kv_release, kv_gather, kv_work_put, kv_decode_shares,
  kv_decode_workspace, kv_decode,
};
constexpr size_t kGpuFnCount = 27;
extern const std::array<std::string_view, kGpuFnCount> kGpuFnNames;

// 32-bit FNV-1a of the name; 0 is stored as 1.
uint32_t gpu_fn_id(std::string_view name);

using GpuErrorString = const char* (*)(int32_t status);

struct GpuLibrary {
  std::string path;
  std::array<void*, kGpuFnCount> fns{};

  void* fn(GpuFn f) const { return fns[(size_t)f]; }
  template <class F>
  F as(GpuFn f) const { return reinterpret_cast<F>(fns[(size_t)f]); }
  GpuErrorString error_string() const { return as<GpuErrorString>(GpuFn::error_string); }
};

// What the dense engine's constructor tells `size_kv_cache`.
struct KvSizing {
  uint32_t tables = 0;  // 1: tables present and `value` holds their figure; 2: no lossless cache
  double value = 0;
  uint64_t t = 0;       // layers
  uint64_t a = 0, b = 0, c = 0;  // kv_leaf_bytes arguments: KV heads, 128, bay
  uint64_t wide = 0;    // non-zero: the tables count hard tokens
};

// The candidate paths in search order.
std::vector<std::string> gpu_library_candidates(std::optional<int32_t> driver_version,
                                                const std::optional<std::string>& exe_dir);

Result<GpuLibrary, std::string> bind_gpu_library(std::string_view path);
Result<GpuLibrary, std::string> load_gpu_library();

// "the GPU library: {text} ({status})" for a non-zero status.
std::optional<std::string> check_gpu_lib(GpuErrorString error_string, int32_t status);

Result<int32_t, std::string> query_gpu(const GpuLibrary& lib);
Result<uint64_t, std::string> query_linear_workspace(const GpuLibrary& lib, bool mma12, uint64_t a, uint64_t b,
                                                     uint64_t tokens);
Result<uint64_t, std::string> query_kv_decode_shares(const GpuLibrary& lib, uint64_t a, uint64_t b, uint64_t c);
Result<uint64_t, std::string> query_kv_decode_workspace(const GpuLibrary& lib, uint64_t a, uint64_t b, uint64_t c,
                                                        uint64_t d);
// The lossless KV cache's bytes per position.
Result<double, std::string> size_kv_cache(const GpuLibrary& lib, const KvSizing& s);

}  // namespace pelk
