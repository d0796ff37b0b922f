/*
 * Finds the GPU kernel library, loads it and turns its function table into a GpuLibrary, whose
 * pointers the query helpers below then call. Loading goes from PELK_GPU_LIB, or else a list of
 * candidate paths, to bind_gpu_library, which checks the C API version before it reads the table
 * and refuses a library that lacks a function the engine binds. The helpers pass each returned
 * status through check_gpu_lib, so a non-zero status becomes error text and the out value is
 * dropped.
 */
#include "gpu/ffi_gpulib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/env.h"
#include "base/shared_lib.h"
#include "base/utf8.h"
#include "gpu/ffi.h"

namespace pelk {

// The order must match GpuFn: bind_gpu_library stores the pointer for name i in fns[i], and
// GpuLibrary::as reads it back by the enum's value. A swapped pair would still bind but call the
// wrong function.
const std::array<std::string_view, kGpuFnCount> kGpuFnNames = {
    "api_version", "cuda_version", "error_string", "gpu", "mma_way", "mma12_way", "mma12_linear_workspace",
    "mma12_linear", "mma12_unpack", "mma_linear_workspace", "mma_linear", "mma_unpack", "moe_way",
    "mma_moe_workspace", "mma_moe", "mma12_moe_workspace", "mma12_moe", "kv_leaf_bytes", "kv_extra_bytes",
    "kv_second_bytes", "kv_write", "kv_release", "kv_gather", "kv_work_put", "kv_decode_shares",
    "kv_decode_workspace", "kv_decode",
};

uint32_t gpu_fn_id(std::string_view name) {
  uint32_t h = 2166136261u;
  // The bytes are taken as unsigned char so that values above 127 are not sign-extended into the
  // upper bits of the hash.
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  // Id 0 ends the library's table, so a name that hashes to 0 needs another id to be found at all.
  return h ? h : 1;
}

namespace {

// Mirrors the memory layout of the library's table; on a 64-bit build the reserved word puts fn at
// offset 8.
struct TableEntry {
  uint32_t id;
  uint32_t reserved;
  void* fn;
};

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The CUDA driver's version, when the driver table loads.
std::optional<int32_t> driver_version() {
  auto table = driver();
  if (!table) return std::nullopt;
  int v = 0;
  if ((*table)->cuDriverGetVersion(&v) != 0) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> gpu_library_candidates(std::optional<int32_t> driver_version,
                                                const std::optional<std::string>& exe_dir) {
  std::vector<std::string_view> names = {"libpelk_gpu_cuda13.so", "libpelk_gpu_cuda12.so"};
  // cuDriverGetVersion reports 12.4 as 12040, so a driver of any 12.x or older tries the CUDA 12
  // build first. With an unknown version the CUDA 13 build stays first.
  if (driver_version && *driver_version <= 12999) std::swap(names[0], names[1]);
  std::vector<std::string> out;
  for (auto n : names) {
    // Each name is tried beside the executable before its bare form, so with exe_dir set there are
    // four candidates, and both forms of the first name precede the second name.
    if (exe_dir) out.push_back(*exe_dir + (exe_dir->ends_with('/') ? "" : "/") + std::string(n));
    out.emplace_back(n);
  }
  return out;
}

Result<GpuLibrary, std::string> bind_gpu_library(std::string_view path) {
  auto lib = open_shared_library(path);
  if (!lib) return err(std::move(lib).error());
  std::string p(path);
  // A library without the version symbol counts as version 1 and is refused by the comparison
  // below.
  int32_t version = 1;
  if (void* v = find_symbol(*lib, "pelk_gpu_api_version")) version = reinterpret_cast<int32_t (*)()>(v)();
  if (version != kGpuLibApiVersion) {
    return err(p + ": C API version " + std::to_string(version) + ", where this engine is written for " +
               std::to_string(kGpuLibApiVersion) + ": take the library of this engine's release");
  }
  void* table_fn = find_symbol(*lib, "pelk_gpu_table");
  if (!table_fn) return err(p + ": no table of functions");
  auto table = reinterpret_cast<const TableEntry* (*)(int32_t)>(table_fn)(kGpuLibApiVersion);
  if (!table) return err(p + ": its table is for another version of the C API");
  std::vector<TableEntry> entries;
  for (const TableEntry* e = table; e->id != 0; ++e) entries.push_back(*e);
  GpuLibrary out;
  for (size_t i = 0; i < kGpuFnCount; ++i) {
    uint32_t id = gpu_fn_id(kGpuFnNames[i]);
    void* fn = nullptr;
    for (const auto& e : entries) {
      if (e.id == id) {
        // The first entry with the id wins; if its pointer is null, the function counts as
        // missing.
        fn = e.fn;
        break;
      }
    }
    if (!fn) return err(p + ": no function " + hex8(id));
    out.fns[i] = fn;
  }
  out.path = p;
  return out;
}

// A path from PELK_GPU_LIB is the sole one tried, and its error is returned as it stands.
// Otherwise the first candidate that binds wins, and the reasons of all the failed ones are joined
// into one message.
Result<GpuLibrary, std::string> load_gpu_library() {
  // An empty PELK_GPU_LIB names no library: it counts as unset.
  if (auto env = env_nonempty_value("PELK_GPU_LIB")) return bind_gpu_library(*env);
  std::string failures;
  for (const auto& path : gpu_library_candidates(driver_version(), executable_dir())) {
    auto lib = bind_gpu_library(path);
    if (lib) return lib;
    if (!failures.empty()) failures += "; ";
    failures += lib.error();
  }
  return err("Pelk's GPU library not found (set PELK_GPU_LIB): " + failures);
}

std::optional<std::string> check_gpu_lib(GpuErrorString error_string, int32_t status) {
  if (status == 0) return std::nullopt;
  return "the GPU library: " + text_from_c(error_string ? error_string(status) : nullptr) + " (" +
         std::to_string(status) + ")";
}

Result<int32_t, std::string> query_gpu(const GpuLibrary& lib) {
  int32_t value = 0;
  int32_t r = lib.as<int32_t (*)(int32_t*)>(GpuFn::gpu)(&value);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return err(*e);
  return value;
}

Result<uint64_t, std::string> query_linear_workspace(const GpuLibrary& lib, bool mma12, uint64_t a, uint64_t b,
                                                     uint64_t tokens) {
  using Fn = int32_t (*)(uint64_t, uint64_t, uint64_t, int64_t, uint64_t*);
  uint64_t bytes = 0;
  // The cast in as() is unchecked: Fn must agree with the library's real signature, and both
  // workspace functions are called through this one.
  int32_t r = lib.as<Fn>(mma12 ? GpuFn::mma12_linear_workspace : GpuFn::mma_linear_workspace)(a, b, tokens, -1, &bytes);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return err(*e);
  return bytes;
}

Result<uint64_t, std::string> query_kv_decode_shares(const GpuLibrary& lib, uint64_t a, uint64_t b, uint64_t c) {
  using Fn = int32_t (*)(uint64_t, uint64_t, uint64_t, uint64_t*);
  uint64_t value = 0;
  int32_t r = lib.as<Fn>(GpuFn::kv_decode_shares)(a, b, c, &value);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return err(*e);
  return value;
}

Result<uint64_t, std::string> query_kv_decode_workspace(const GpuLibrary& lib, uint64_t a, uint64_t b, uint64_t c,
                                                        uint64_t d) {
  using Fn = int32_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t*);
  uint64_t bytes = 0;
  int32_t r = lib.as<Fn>(GpuFn::kv_decode_workspace)(a, b, c, 128, d, &bytes);
  if (auto e = check_gpu_lib(lib.error_string(), r)) return err(*e);
  return bytes;
}

Result<double, std::string> size_kv_cache(const GpuLibrary& lib, const KvSizing& s) {
  using Fn = int32_t (*)(uint64_t, uint64_t, uint64_t, int64_t*);
  auto leaf_bytes = lib.as<Fn>(GpuFn::kv_leaf_bytes);
  int64_t out = 0;
  if (auto e = check_gpu_lib(lib.error_string(), leaf_bytes(s.a, s.b, s.c, &out))) return err(*e);
  double S = (double)out;
  if (auto e = check_gpu_lib(lib.error_string(), leaf_bytes(s.a, s.b, s.c, &out))) return err(*e);
  double D = (double)out;
  double p = 1.3;
  if (s.tables == 1) {
    // The figure becomes a percentage of the leaf size, held to 0.5 to 15 and rounded to two
    // decimals. With D = 10000, a value of 1 gives 2.6, while 10 gives 26 and is cut to 15.
    double x = std::clamp(s.value * 100 * 260 / D, 0.5, 15.0);
    p = std::round(x * 100) / 100;
  }
  // The second memory's share in percent: F / 100 lumps of 2048 bytes per KV head for every
  // 16 positions, counted once for all layers.
  double F = s.wide ? 150 : 25;
  // Both D and s.t divide here, so neither may be zero. With a = 8, F = 25, D = 10000 and t = 32
  // this is 1.28 percent.
  double q = std::round((double)s.a * F * 2048 / (D * (double)s.t) * 100) / 100;
  // The factor 0.0625 spreads a leaf over its 16 positions. With S = 10000, t = 32, p = 1.3 and q
  // = 1.28 the result is 1.0258 x 20000 = 20516 bytes per position.
  return (1 + p / 100 + q / 100) * (S * (double)s.t * 0.0625);
}

}  // namespace pelk
