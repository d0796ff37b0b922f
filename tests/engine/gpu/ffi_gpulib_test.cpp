// The engine's binding of the GPU kernel library and of cuBLAS, against small fake libraries.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"

namespace pelk {
namespace {

// Binds small shared libraries, each broken in one way, and checks the exact text of each refusal,
// then queries a good one whose answers reveal the arguments passed. Search order is tested apart
// from loading, as plain lists of candidate paths. Environment variables steer both the search and
// the fakes' answers, so tests set them through a guard that clears them at the end of its scope.
std::string fake(const std::string& name) { return std::string(PELK_FAKE_DIR) + "/lib" + name + ".so"; }

// setenv copies the value, so a temporary string may be passed. A null value unsets the variable
// for the scope. The destructor unsets it whatever it held before, so it does not carry over into
// the next test.
struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// The ids must equal those the libraries put in their tables, since functions are looked up by id
// alone. The id of kv_decode appears again in the refusal for a library without it.
TEST(GpuLibIds, Fnv1a) {
  EXPECT_EQ(gpu_fn_id("api_version"), 0xe3fd8d74u);
  EXPECT_EQ(gpu_fn_id("kv_decode"), 0xcaf4d0c3u);
  EXPECT_EQ(gpu_fn_id(""), 2166136261u);
}

TEST(GpuLibBind, RefusalsWithTheirTexts) {
  // A library without a version function is reported as version 1. A null function pointer is
  // refused with the same text as a missing entry. The id is printed as eight hex digits, hence a
  // buffer of nine with the terminator.
  struct Case { std::string lib, text; } cases[] = {
      {"fake_gpu_v15", ": C API version 15, where this engine is written for 16: take the library of this engine's release"},
      {"fake_gpu_noversion", ": C API version 1, where this engine is written for 16: take the library of this engine's release"},
      {"fake_gpu_notable", ": no table of functions"},
      {"fake_gpu_nulltable", ": its table is for another version of the C API"},
      {"fake_gpu_nodecode", ": no function caf4d0c3"},
      {"fake_gpu_nullgpu", ": no function " + [] { char b[9]; snprintf(b, 9, "%08x", gpu_fn_id("gpu")); return std::string(b); }()},
  };
  for (const auto& c : cases) {
    auto lib = bind_gpu_library(fake(c.lib));
    ASSERT_FALSE(lib) << c.lib;
    EXPECT_EQ(lib.error(), fake(c.lib) + c.text);
  }
  // The length is given explicitly, as the string would otherwise end at the NUL. A C path would
  // be cut there too and name another file, so the binding refuses it.
  auto nul = bind_gpu_library(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::string("a\0b", 3) + ": a NUL in the path");
}

TEST(GpuLibBind, GoodLibraryAndItsQueries) {
  auto lib = bind_gpu_library(fake("fake_gpu_good"));
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(lib->path, fake("fake_gpu_good"));
  for (void* f : lib->fns) EXPECT_NE(f, nullptr);
  EXPECT_EQ(*query_gpu(*lib), 3);
  EXPECT_EQ(*query_linear_workspace(*lib, false, 1, 2, 3), 1002003u);  // told -1 as the fourth
  EXPECT_EQ(*query_linear_workspace(*lib, true, 4, 5, 6), 4005006u);
  EXPECT_EQ(*query_kv_decode_shares(*lib, 1, 2, 3), 6u);
  EXPECT_EQ(*query_kv_decode_workspace(*lib, 1, 2, 3, 4), 12314u);  // 128 in the fourth place
  // Set after binding on purpose: the fake reads its status at each call. The invalid byte in its
  // error text comes back as the three bytes of U+FFFD, the replacement character.
  EnvGuard status("FAKE_STATUS", "5");
  auto bad = query_gpu(*lib);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the GPU library: fake failure \xef\xbf\xbd (5)");
}

TEST(GpuLibBind, NullErrorTextIsEmpty) {
  auto lib = bind_gpu_library(fake("fake_gpu_nulltext"));
  ASSERT_TRUE(lib);
  // The missing text leaves nothing between the two spaces, but the status is still reported.
  EXPECT_EQ(*check_gpu_lib(lib->error_string(), -2), "the GPU library:  (-2)");
  EXPECT_FALSE(check_gpu_lib(lib->error_string(), 0));
}

// The driver's version decides which build comes first: 12090 puts cuda12 ahead, while 13000 or an
// unknown version puts cuda13 ahead. For each build the given directory is tried before the bare
// name, and without a directory only the bare names remain. The other build stays in the list as a
// fallback.
TEST(GpuLibSearch, CandidatesInOrder) {
  EXPECT_EQ(gpu_library_candidates(std::nullopt, std::string("/opt/x")),
            (std::vector<std::string>{"/opt/x/libpelk_gpu_cuda13.so", "libpelk_gpu_cuda13.so",
                                      "/opt/x/libpelk_gpu_cuda12.so", "libpelk_gpu_cuda12.so"}));
  EXPECT_EQ(gpu_library_candidates(12090, std::string("/opt/x")),
            (std::vector<std::string>{"/opt/x/libpelk_gpu_cuda12.so", "libpelk_gpu_cuda12.so",
                                      "/opt/x/libpelk_gpu_cuda13.so", "libpelk_gpu_cuda13.so"}));
  EXPECT_EQ(gpu_library_candidates(13000, std::nullopt),
            (std::vector<std::string>{"libpelk_gpu_cuda13.so", "libpelk_gpu_cuda12.so"}));
}

TEST(GpuLibSearch, EnvironmentPathIsFinal) {
  {
    EnvGuard env("PELK_GPU_LIB", "/nonexistent/libx.so");
    auto lib = load_gpu_library();
    ASSERT_FALSE(lib);
    // A path from the environment is not followed by a search, so the error must name that path
    // and lack the heading of the search.
    EXPECT_EQ(lib.error().find("Pelk's GPU library not found"), std::string::npos);
    EXPECT_NE(lib.error().find("/nonexistent/libx.so"), std::string::npos);
  }
  {
    EnvGuard env("PELK_GPU_LIB", fake("fake_gpu_good").c_str());
    auto lib = load_gpu_library();
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_EQ(lib->path, fake("fake_gpu_good"));
  }
}

TEST(GpuLibSearch, NothingFoundListsEveryAttempt) {
  EnvGuard env("PELK_GPU_LIB", nullptr);
  auto lib = load_gpu_library();
  if (lib) GTEST_SKIP() << "a GPU library is on the loader's path: " << lib->path;
  const std::string head = "Pelk's GPU library not found (set PELK_GPU_LIB): ";
  ASSERT_EQ(lib.error().rfind(head, 0), 0u) << lib.error();
  std::vector<std::string> parts;
  std::string rest = lib.error().substr(head.size());
  // Cuts the list at each "; " and keeps what follows; the last attempt has no separator after it
  // and is added below.
  for (size_t at; (at = rest.find("; ")) != std::string::npos; rest = rest.substr(at + 2)) parts.push_back(rest.substr(0, at));
  parts.push_back(rest);
  ASSERT_EQ(parts.size(), 4u) << lib.error();
  // Without a CUDA 12 driver: cuda13 beside the program, cuda13 bare, then the same for cuda12.
  const char* names[] = {"libpelk_gpu_cuda13.so", "libpelk_gpu_cuda13.so", "libpelk_gpu_cuda12.so", "libpelk_gpu_cuda12.so"};
  for (int i = 0; i < 4; ++i) EXPECT_NE(parts[i].find(names[i]), std::string::npos) << parts[i];
  EXPECT_NE(parts[0].find('/'), std::string::npos);
}

// Worked examples of the cache's bytes per position. The second memory's share is F / 100
// lumps per 16 positions: for 8 heads of leaf bytes 49408 over 32 layers, 0.26 percent.
TEST(KvSizingBytes, WorkedExamples) {
  auto lib = bind_gpu_library(fake("fake_gpu_good"));
  ASSERT_TRUE(lib);
  // A position costs leaf bytes * layers / 16, times one plus two shares. In the first case 1000 *
  // 10 / 16 = 625, and 625 * (1 + 0.013 + 0.1024) = 697.125. In the second, tag 1 with value 0.5
  // makes the first share 0.13, giving 770.25. That share is kept between 0.5 and 15 percent.
  struct Case { const char* leaf; KvSizing s; double want; } cases[] = {
      {"1000", {0, 0, 10, 2, 128, 0, 0}, 697.125},
      {"1000", {1, 0.5, 10, 2, 128, 0, 0}, 770.25},
      {"1000", {1, 1e-9, 10, 2, 128, 0, 0}, (1 + 0.005 + 0.1024) * 625},  // clamped to 0.5
      {"1000", {1, 1e9, 10, 2, 128, 0, 0}, (1 + 0.15 + 0.1024) * 625},    // clamped to 15
      {"1000", {2, 0.5, 10, 2, 128, 0, 0}, 697.125},                      // only tag 1 counts
      {"49408", {1, 3, 32, 8, 128, 15, 0}, (1 + 0.0158 + 0.0026) * 49408 * 2},
      {"49408", {1, 3, 32, 8, 128, 15, 1}, (1 + 0.0158 + 0.0155) * 49408 * 2},
      {"100000", {1, 2.5, 32, 8, 128, 0, 0}, (1 + 0.0065 + 0.0013) * 200000},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case sees its own leaf size.
    EnvGuard leaf("FAKE_LEAF_BYTES", c.leaf);
    auto r = size_kv_cache(*lib, c.s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NEAR(*r, c.want, 1e-9 * c.want) << c.leaf << " " << c.s.value;
  }
  EnvGuard status("FAKE_STATUS", "5");
  EXPECT_EQ(size_kv_cache(*lib, {}).error(), "the GPU library: fake failure \xef\xbf\xbd (5)");
}

#ifdef PELK_GPULIB_PATH
// The library this build makes binds, and answers the sizes of its KV format.
TEST(GpuLibBind, TheRealLibrary) {
  auto lib = bind_gpu_library(PELK_GPULIB_PATH);
  ASSERT_TRUE(lib) << lib.error();
  auto bytes = size_kv_cache(*lib, {0, 0, 32, 8, 128, 15, 0});
  ASSERT_TRUE(bytes) << bytes.error();
  // 32 layers over 16 positions give the factor 2, so the result is 1.0156 * 49408 * 2 bytes.
  EXPECT_DOUBLE_EQ(*bytes, (1 + 0.013 + 0.0026) * 49408 * 32 / 16);
  EXPECT_EQ(*query_kv_decode_shares(*lib, 4, 8, 100), 1u);
  EXPECT_EQ(*query_kv_decode_workspace(*lib, 4, 8, 4, 1), 4u * 4 * 8);
  EXPECT_EQ(*query_linear_workspace(*lib, true, 4096, 4096, 64), 0u);
  auto bad = size_kv_cache(*lib, {0, 0, 32, 8, 64, 15, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the GPU library: a head size that is not a multiple of 128 (2)");
}
#endif

TEST(Cublas, CandidatesAndFallThrough) {
  EXPECT_EQ(cublas_candidates_in(std::string("/d")),
            (std::vector<std::string>{"/d/libcublas.so.13", "libcublas.so.13", "/d/libcublas.so.12", "libcublas.so.12"}));
  EXPECT_EQ(cublas_candidates_in(std::nullopt), (std::vector<std::string>{"libcublas.so.13", "libcublas.so.12"}));
  // A missing file, one without cublasGemmEx, one whose create fails, then a good one.
  auto h = load_cublas_from({"/nonexistent/libcublas.so.13", fake("fake_cublas_nogemm"), fake("fake_cublas_nocreate"),
                             fake("fake_cublas_good")});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->path, fake("fake_cublas_good"));
  EXPECT_NE(h->gemm_ex, nullptr);
  EXPECT_FALSE(load_cublas_from({"/nonexistent/a.so", fake("fake_cublas_nogemm")}));
  // Binds directly because the search result does not say why a candidate was passed over.
  void* lib = dlopen(fake("fake_cublas_nogemm").c_str(), RTLD_NOW);
  EXPECT_EQ(bind_cublas(lib).error, "no cublasGemmEx");
}

}  // namespace
}  // namespace pelk
