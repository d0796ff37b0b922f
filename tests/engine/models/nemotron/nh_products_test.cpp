// The Nemotron-H engine's products on the simulated device with the GPU library built here: which
// road each product takes (the library's call record, the simulated cuBLAS's calls and the kernel
// census) over tokens, the library's way (PELK_GPU_WAY), cuBLAS, the compute capability and shapes
// that do or do not divide, and that every road gives x W^T of the decoded matrix.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/nemotron/products.h"
#include "packer/bf16.h"
#include "packer/pack.h"
#include "tests/engine/gpulib/record.h"

namespace pelk {
namespace {

// The same n, scale and seed give the same values on every run, so a failing case can be repeated.
std::vector<uint16_t> random_bf16(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = f32_to_bf16_rne(dist(rng));
  return out;
}

// The simulated cuBLAS behind a handle that counts its products and can answer a chosen status.
int gemm_calls = 0, gemm_status = 0, stream_status = 0;
// The real entry points, filled in by SetUpTestSuite. The two wrappers below call through them, so
// they must be set before a product runs with both statuses at 0.
CublasHandle::GemmExFn simulated_gemm = nullptr;
CublasHandle::SetStreamFn simulated_set_stream = nullptr;
// Keeps the exact signature of GemmExFn, since its address goes into the handle. The count rises
// before the status check, so a refused call counts too, and a refused call never reaches the
// simulated library.
int counted_gemm(void* h, int ta, int tb, int m, int n, int k, const void* alpha, const void* a, int at, int lda,
                 const void* b, int bt, int ldb, const void* beta, void* c, int ct, int ldc, int compute, int algo) {
  ++gemm_calls;
  if (gemm_status != 0) return gemm_status;
  return simulated_gemm(h, ta, tb, m, n, k, alpha, a, at, lda, b, bt, ldb, beta, c, ct, ldc, compute, algo);
}
int chosen_set_stream(void* h, void* stream) {
  return stream_status != 0 ? stream_status : simulated_set_stream(h, stream);
}

// Device, library and cuBLAS handle are opened once and shared by the tests below, so a test must
// leave the statuses at 0 and the stream drained for the next one.
class NhProductRoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    record_ = new test::LibraryRecord("nh_products_record");
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
    auto lib = bind_gpu_library(PELK_GPULIB_PATH);
    ASSERT_TRUE(lib) << lib.error();
    lib_ = new GpuLibrary(std::move(*lib));
    // RTLD_LOCAL keeps the simulated symbols out of the global scope; they are reached through the
    // dlsym lookups that follow.
    void* cublas = dlopen(PELK_BINARY_DIR "/sim/libcublas.so.13", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(cublas, nullptr) << dlerror();
    cublas_ = new CublasHandle;
    cublas_->create = reinterpret_cast<CublasHandle::CreateFn>(dlsym(cublas, "cublasCreate_v2"));
    cublas_->destroy = reinterpret_cast<CublasHandle::DestroyFn>(dlsym(cublas, "cublasDestroy_v2"));
    // The looked-up function is kept aside and the wrapper takes its place in the handle, so the
    // engine's calls pass through the test's counter and chosen statuses.
    simulated_set_stream = reinterpret_cast<CublasHandle::SetStreamFn>(dlsym(cublas, "cublasSetStream_v2"));
    cublas_->set_stream = &chosen_set_stream;
    simulated_gemm = reinterpret_cast<CublasHandle::GemmExFn>(dlsym(cublas, "cublasGemmEx"));
    cublas_->gemm_ex = &counted_gemm;
    // dlsym answers null for a missing symbol, so the pointers are checked before the first call
    // through one of them.
    ASSERT_TRUE(cublas_->create && cublas_->destroy && simulated_set_stream && simulated_gemm);
    ASSERT_EQ(cublas_->create(&cublas_->handle), 0);
  }
  // A fatal assertion leaves a test before its own unsetenv, so the variable is cleared here as
  // well, before later suites of the process.
  static void TearDownTestSuite() { unsetenv("PELK_GPU_WAY"); }

  // The names of the library's calls since the last look.
  static std::vector<std::string> new_calls() { return record_->new_calls(); }

  static Device* device_;
  static GpuLibrary* lib_;
  static CublasHandle* cublas_;
  static test::LibraryRecord* record_;
};
Device* NhProductRoads::device_ = nullptr;
GpuLibrary* NhProductRoads::lib_ = nullptr;
CublasHandle* NhProductRoads::cublas_ = nullptr;
test::LibraryRecord* NhProductRoads::record_ = nullptr;

// The same matrix twice: host holds plain bf16 values row by row (row r, column i at r * cols + i)
// as the reference, device is what the product reads.
struct Weight {
  std::vector<uint16_t> host;
  DeviceTensor device;
};

// Bytes of the largest matrix once unpacked to bf16, and at least 16. For the shapes below, 128 x
// 64 needs 16384 while 192 x 64 and 128 x 96 need 24576, so the answer is 24576.
uint64_t largest_bytes_of(const std::vector<Weight>& weights) {
  uint64_t most = 16;
  for (const Weight& w : weights) most = std::max(most, w.device.rows * w.device.cols * 2);
  return most;
}

// y equals x W^T of the decoded (here: the packed, losslessly) matrix within one bf16 rounding.
void expect_product(const std::vector<uint16_t>& x, const Weight& w, uint64_t tokens, const DeviceBuffer& yd) {
  const uint64_t n = w.device.rows, k = w.device.cols;
  std::vector<uint16_t> y(tokens * n);
  // A Status holds a value on failure, so false means the read succeeded.
  ASSERT_FALSE(read_device_16(yd, 0, y));
  for (uint64_t t = 0; t < tokens; ++t)
    for (uint64_t r = 0; r < n; ++r) {
      double want = 0;
      for (uint64_t i = 0; i < k; ++i) want += double(bf16_to_f32(x[t * k + i])) * bf16_to_f32(w.host[r * k + i]);
      // bf16 stores 7 fraction bits, hence the relative 1/128; the 1e-3 covers sums that cancel to
      // nearly zero. A wanted 2.0 may be off by 0.0166.
      ASSERT_NEAR(bf16_to_f32(y[t * n + r]), want, std::abs(want) / 128 + 1e-3) << "token " << t << " row " << r;
    }
}

TEST_F(NhProductRoads, EachProductTakesTheRoadOfItsTokensWayCublasGpuAndShape) {
  if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  auto generic = load_generic_kernels(*device_);
  ASSERT_TRUE(generic) << generic.error();
  auto nh = load_nh_kernels(*device_);
  ASSERT_TRUE(nh) << nh.error();
  struct Shape {
    uint64_t n, k;
    bool mma12;
  };
  // Just the first shape can leave the linear road: 192 % 128 is 64 and 96 % 64 is 32.
  const Shape shapes[] = {{128, 64, true}, {192, 64, false}, {128, 96, true}};  // divides; N % 128; K % 64
  std::vector<Weight> weights;
  for (const Shape& s : shapes) {
    std::vector<uint16_t> w = random_bf16(s.n * s.k, 0.05f, uint32_t(s.n + s.k));
    auto packed = s.mma12 ? pack_mma12(w, s.n, s.k) : pack_mma(w, s.n, s.k);
    ASSERT_TRUE(packed);
    auto t = upload_host_tensor(std::move(*packed));
    ASSERT_TRUE(t) << t.error();
    weights.push_back({std::move(w), std::move(*t)});
  }
  // One buffer serves every shape in turn, so it is sized for the largest.
  auto unpacked = alloc_device(largest_bytes_of(weights));
  auto workspace = alloc_device_zeroed(1 << 20);
  auto aux = alloc_device_zeroed(1 << 20);
  // Room for the largest output: 65 tokens of 192 rows, 2 bytes a value.
  auto yd = alloc_device(65 * 192 * 2);
  ASSERT_TRUE(unpacked && workspace && aux && yd);

  // On linear the library multiplies the packed matrix itself. On the other two it unpacks first,
  // then either one kernel launch (tiles) or one cuBLAS call multiplies.
  enum Road { linear, tiles, cublas };
  struct Gpu {
    int32_t major, minor;
  };
  const Gpu gpus[] = {{8, 6}, {8, 9}, {12, 0}};
  int cases = 0;
  for (uint64_t tokens : {64u, 65u})
    for (int32_t way : {0, 5, 3})
      for (bool cublas_present : {true, false})
        for (Gpu g : gpus)
          for (size_t s = 0; s < weights.size(); ++s) {
            const Weight& w = weights[s];
            // The builder's rule: cuBLAS only above 64 rows a chunk and never on 8.9.
            const ProductPolicy policy = nh_product_policy(2048, g.major, g.minor, cublas_present);
            // Taken from the policy, not from cublas_present: on 8.9 a present cuBLAS is still not
            // used.
            const bool with_cublas = policy.cublas;
            // The token counts 64 and 65 sit on either side of this limit.
            const bool large = tokens >= 65 && (with_cublas || policy.own_gemm) && w.device.cols % 64 == 0 &&
                               w.device.rows % 128 == 0;
            // Ways 0 and 5 leave the large road open and 3 closes it. With 65 tokens on 128 x 64,
            // way 3 gives linear, while way 0 gives cublas if the policy has it and tiles
            // otherwise.
            const Road want = !large || (way != 0 && way != 5) ? linear : with_cublas ? cublas : tiles;
            SCOPED_TRACE(testing::Message() << tokens << " tokens, way " << way << ", cuBLAS " << cublas_present
                                            << ", CC " << g.major << "." << g.minor << ", " << w.device.rows << " x "
                                            << w.device.cols);
            setenv("PELK_GPU_WAY", std::to_string(way).c_str(), 1);
            const ProductRunner runner{*lib_,    *generic, policy, with_cublas ? cublas_ : nullptr, 0, *unpacked,
                                       ProductWorkspaces{workspace->ptr, workspace->bytes, aux->ptr},
                                       device_->stream};
            std::vector<uint16_t> x = random_bf16(tokens * w.device.cols, 1.0f, uint32_t(tokens + s));
            auto xd = upload_device(x.data(), x.size() * 2);
            ASSERT_TRUE(xd);
            // Drops the calls recorded so far; with the two resets below, the checks see this
            // product alone.
            new_calls();
            gemm_calls = 0;
            reset_kernel_census();
            Status st = nh_product(pelk::NhProducts{runner, *nh}, w.device, xd->ptr, tokens, yd->ptr);
            ASSERT_FALSE(st) << *st;
            // The product is queued on the stream, so y may be read only after this wait.
            ASSERT_FALSE(sync_stream(*device_));
            const std::vector<std::string> calls = new_calls();
            const std::string form = w.device.variant == TensorVariant::mma12 ? "mma12_" : "mma_";
            std::vector<std::string> expected;
            // The library is asked for its way whenever the product is large, even if the answer
            // is linear: way 3 on the large 128 x 64 case expects mma12_way, then mma12_linear.
            if (large) expected.push_back(form + "way");
            expected.push_back(form + (want == linear ? "linear" : "unpack"));
            EXPECT_EQ(calls, expected);
            EXPECT_EQ(gemm_calls, want == cublas ? 1 : 0);
            size_t tile_launches = 0;
            // Sums over every kernel in the census, so a stray launch on the linear or cuBLAS road
            // fails too.
            for (const CensusEntry& e : take_kernel_census()) tile_launches += e.launches;
            EXPECT_EQ(tile_launches, want == tiles ? 1u : 0u);
            expect_product(x, w, tokens, *yd);
            ++cases;
          }
  // 2 token counts x 3 ways x 2 cuBLAS settings x 3 GPUs x 3 shapes.
  EXPECT_EQ(cases, 108);

  // cuBLAS's failures, in its words.
  setenv("PELK_GPU_WAY", "0", 1);
  const ProductPolicy policy = nh_product_policy(2048, 8, 6, true);
  const ProductRunner runner{*lib_, *generic, policy, cublas_, 0, *unpacked,
                             ProductWorkspaces{workspace->ptr, workspace->bytes, aux->ptr}, device_->stream};
  auto xd = alloc_device_zeroed(65 * 64 * 2);
  ASSERT_TRUE(xd);
  // The statuses are set one at a time so that each error is seen alone, and put back to 0 because
  // they are globals the next test shares.
  stream_status = 7;
  EXPECT_EQ(nh_gemm(runner, weights[0].device, xd->ptr, 65, yd->ptr), Status("cublasSetStream: status 7"));
  stream_status = 0;
  gemm_status = 13;
  EXPECT_EQ(nh_gemm(runner, weights[0].device, xd->ptr, 65, yd->ptr), Status("cublasGemmEx: status 13"));
  gemm_status = 0;
  // Work queued before the failures must finish while its buffers still exist.
  ASSERT_FALSE(sync_stream(*device_));
  unsetenv("PELK_GPU_WAY");
}

TEST_F(NhProductRoads, APlainMatrixOfFiveRowsRunsOnPk196WithoutTheLibrary) {
  if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  auto generic = load_generic_kernels(*device_);
  auto nh = load_nh_kernels(*device_);
  ASSERT_TRUE(generic && nh);
  const uint64_t n = 5, k = 40, tokens = 3;
  // The device half is filled in by hand below, as a plain matrix skips the packer.
  Weight w{random_bf16(n * k, 0.1f, 5), {}};
  auto data = upload_device(w.host.data(), w.host.size() * 2);
  ASSERT_TRUE(data);
  w.device.variant = TensorVariant::plain;
  w.device.rows = n;
  w.device.cols = k;
  w.device.data = std::move(*data);
  std::vector<uint16_t> x = random_bf16(tokens * k, 1.0f, 6);
  auto xd = upload_device(x.data(), x.size() * 2);
  auto yd = alloc_device(tokens * n * 2);
  auto scratch = alloc_device(16);
  ASSERT_TRUE(xd && yd && scratch);
  const ProductPolicy policy = nh_product_policy(2048, 8, 6, false);
  // No cuBLAS handle, empty workspaces and a 16-byte scratch: this road has to manage without
  // them.
  const ProductRunner runner{*lib_, *generic, policy, nullptr, 0, *scratch, {}, device_->stream};
  new_calls();
  reset_kernel_census();
  ASSERT_EQ(nh_product(pelk::NhProducts{runner, *nh}, w.device, xd->ptr, tokens, yd->ptr), std::nullopt);
  ASSERT_FALSE(sync_stream(*device_));
  const std::vector<CensusEntry> census = take_kernel_census();
  // Fatal, because census[0] is read next.
  ASSERT_EQ(census.size(), 1u);
  EXPECT_EQ(census[0].name, "pk_196");
  EXPECT_TRUE(new_calls().empty());  // the library is not asked
  expect_product(x, w, tokens, *yd);
}

}  // namespace
}  // namespace pelk
