// The packed-matrix calls of the dense engine on the simulated device with the GPU library built
// here: decoding is lossless and the packed product matches a float product on the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "models/dense/products.h"
#include "packer/pack.h"

namespace pelk {
namespace {

float from_bf16(uint16_t v) {
  uint32_t bits = uint32_t(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Rounds to the nearest bf16, with ties going to the even one: the low bit that would be kept is
// added to 0x7FFF before the shift. The tie 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up
// to 0x3F82.
uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return uint16_t((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

// A fixed seed gives the same values on every run with the same standard library, so a failure can
// be repeated.
std::vector<uint16_t> random_bf16(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = to_bf16(dist(rng));
  return out;
}

// The device and library are opened once per suite and kept in statics. The parameter picks the
// layout, true for mma12. Only a TEST_P may call GetParam, so the TEST_F on this fixture packs its
// layout by name. The set-up does not ask for a kernel image; the test that loads the generic
// kernels checks for one itself.
class PackedProducts : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
    auto lib = bind_gpu_library(PELK_GPULIB_PATH);
    ASSERT_TRUE(lib) << lib.error();
    lib_ = new GpuLibrary(std::move(*lib));
  }
  static Device* device_;
  static GpuLibrary* lib_;
};
Device* PackedProducts::device_ = nullptr;
GpuLibrary* PackedProducts::lib_ = nullptr;

TEST_P(PackedProducts, DecodeIsLosslessAndProductMatchesTheHost) {
  const bool mma12 = GetParam();
  const uint64_t rows = 128, cols = 64, n = 3;
  std::vector<uint16_t> w = random_bf16(rows * cols, 0.05f, 7);
  auto packed = mma12 ? pack_mma12(w, rows, cols) : pack_mma(w, rows, cols);
  ASSERT_TRUE(packed);
  auto tensor = upload_host_tensor(std::move(*packed));
  ASSERT_TRUE(tensor) << tensor.error();
  EXPECT_EQ(tensor->variant, mma12 ? TensorVariant::mma12 : TensorVariant::words);

  // Asks only that this tensor has a way to be multiplied at 100 rows; which way it is does not
  // matter here.
  auto way = product_way(*lib_, 0, *tensor, 100);
  ASSERT_TRUE(way) << way.error();

  // The second 64-row block alone, then the whole matrix, bit for bit.
  auto out = alloc_device_2d(rows, cols);
  ASSERT_TRUE(out);
  std::vector<uint16_t> got(rows * cols);
  // Takes 64 rows starting at row 64 but writes them to the start of `out`, so the first half of
  // what is read back is compared with the second half of `w`.
  ASSERT_EQ(unpack_rows(*lib_, *tensor, 64, 64, out->ptr, device_->stream), std::nullopt);
  ASSERT_EQ(sync_stream(*device_), std::nullopt);
  ASSERT_EQ(read_device_16(*out, 0, std::span(got).first(64 * cols)), std::nullopt);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 64 * cols, w.begin() + 64 * cols));
  ASSERT_EQ(unpack_rows(*lib_, *tensor, 0, rows, out->ptr, device_->stream), std::nullopt);
  ASSERT_EQ(sync_stream(*device_), std::nullopt);
  ASSERT_EQ(read_device_16(*out, 0, got), std::nullopt);
  EXPECT_EQ(got, w);

  std::vector<uint16_t> x = random_bf16(n * cols, 1.0f, 11);
  auto xd = upload_device(x.data(), x.size() * 2);
  auto yd = alloc_device_2d(n, rows);
  auto ws = alloc_device_zeroed(1 << 20);
  ASSERT_TRUE(xd && yd && ws);
  ProductWorkspaces spaces{ws->ptr, 0, ws->ptr};
  // Each of the n rows of x gives one row of y with 128 results: entry r is the dot product of
  // that x row with row r of the matrix.
  ASSERT_EQ(packed_linear(*lib_, *tensor, xd->ptr, n, yd->ptr, spaces, device_->stream), std::nullopt);
  ASSERT_EQ(sync_stream(*device_), std::nullopt);
  std::vector<uint16_t> y(n * rows);
  ASSERT_EQ(read_device_16(*yd, 0, y), std::nullopt);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t r = 0; r < rows; ++r) {
      // The sum is kept in double, so the host's own rounding is negligible beside the tolerance.
      double want = 0;
      for (uint64_t k = 0; k < cols; ++k) want += double(from_bf16(x[i * cols + k])) * from_bf16(w[r * cols + k]);
      // One bf16 rounding of the result: a relative 2^-8, with a floor for sums near zero.
      EXPECT_NEAR(from_bf16(y[i * rows + r]), want, std::abs(want) / 128 + 1e-3) << i << " " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PackedProducts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mma12" : "mma"; });

// A recording cuBLAS: the last call's shape, and the status to answer.
struct CublasCall {
  // Both transpose flags start at -1, a value the checks below never expect, so a record that no
  // call has filled cannot pass for a real one.
  int transa = -1, transb = -1, m = 0, n = 0, k = 0, lda = 0, ldb = 0, ldc = 0, types = 0, compute = 0, algo = 0;
  int status = 0;
} cublas_call;
int fake_set_stream(void*, void*) { return 0; }
int fake_destroy(void*) { return 0; }
int fake_gemm(void*, int ta, int tb, int m, int n, int k, const void*, const void*, int at, int lda, const void*,
              int bt, int ldb, const void*, void*, int ct, int ldc, int compute, int algo) {
  // The whole record is replaced, so the status must be carried over, or it would drop back to 0
  // after one call. `types` is 14 only when all three matrices have that type; a single mismatch
  // leaves 0.
  cublas_call = {ta, tb, m, n, k, lda, ldb, ldc, (at == 14 && bt == 14 && ct == 14) ? 14 : 0, compute, algo,
                 cublas_call.status};
  return cublas_call.status;
}

// Runs one matrix through both sides of the 64-row threshold and compares each result with the
// host's, then swaps in the recording cuBLAS and checks only how it is called.
TEST_F(PackedProducts, ProductsTakeTheLibraryTheTilesOrCublasByRowCount) {
  if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  auto kernels = load_generic_kernels(*device_);
  ASSERT_TRUE(kernels) << kernels.error();
  const uint64_t rows = 128, cols = 64;
  std::vector<uint16_t> w = random_bf16(rows * cols, 0.05f, 5);
  auto tensor = upload_host_tensor(*pack_mma12(w, rows, cols));
  ASSERT_TRUE(tensor);
  auto scratch = alloc_device_2d(rows, cols);
  auto small_scratch = alloc_device(16);
  auto ws = alloc_device_zeroed(1 << 20);
  ASSERT_TRUE(scratch && small_scratch && ws);
  // The policy is made for a fixed 8.6 GPU with cuBLAS failing to load, so large products take the
  // engine's own tiles whatever device is simulated.
  const ProductPolicy own = choose_product_policy(0, 8, 6, false);
  // The two runners differ only in the unpack scratch, so a different outcome can come from
  // nothing else.
  auto runner_with = [&](const DeviceBuffer& unpack_scratch) {
    return ProductRunner{*lib_, *kernels, own, nullptr, 0, unpack_scratch, {ws->ptr, 0, ws->ptr}, device_->stream};
  };
  const ProductRunner runner = runner_with(*scratch);

  // 64 is the last row count that multiplies the packed matrix directly and 65 the first that
  // unpacks it.
  for (uint64_t n : {3u, 64u, 65u, 130u}) {
    SCOPED_TRACE(n);
    std::vector<uint16_t> x = random_bf16(n * cols, 1.0f, uint32_t(n));
    auto xd = upload_device(x.data(), x.size() * 2);
    auto yd = alloc_device_2d(n, rows);
    ASSERT_TRUE(xd && yd);
    ASSERT_EQ(run_product(runner, *tensor, xd->ptr, n, yd->ptr), std::nullopt);
    ASSERT_EQ(sync_stream(*device_), std::nullopt);
    std::vector<uint16_t> y(n * rows);
    ASSERT_EQ(read_device_16(*yd, 0, y), std::nullopt);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t r = 0; r < rows; ++r) {
        double want = 0;
        for (uint64_t k = 0; k < cols; ++k) want += double(from_bf16(x[i * cols + k])) * from_bf16(w[r * cols + k]);
        // Stops at the first wrong entry; at 130 rows there would otherwise be up to 16640
        // messages.
        ASSERT_NEAR(from_bf16(y[i * rows + r]), want, std::abs(want) / 128 + 1e-3) << i << " " << r;
      }

    // A large product refuses a scratch too small for the matrix rather than write past it.
    Status s = run_product(runner_with(*small_scratch), *tensor, xd->ptr, n, yd->ptr);
    // The matrix needs 128 * 64 * 2 = 16384 bytes once unpacked. Up to 64 rows the scratch is not
    // used, so its size does not matter and the product succeeds.
    if (n > 64)
      EXPECT_EQ(s, Status("the unpack scratch holds 16 bytes, where a 128 x 64 matrix needs 16384"));
    else
      EXPECT_EQ(s, std::nullopt);
    ASSERT_EQ(sync_stream(*device_), std::nullopt);  // the step's buffers outlive its work
  }

  // With cuBLAS: W^T (rows x cols, leading dimension cols) times x, bf16 in and out, float compute.
  CublasHandle cublas;
  // The handle is filled by hand with the fakes, so this part needs no cuBLAS library.
  cublas.set_stream = &fake_set_stream;
  cublas.gemm_ex = &fake_gemm;
  cublas.destroy = &fake_destroy;
  const ProductPolicy with_cublas = choose_product_policy(0, 8, 6, true);
  ProductRunner via{*lib_, *kernels, with_cublas, &cublas, 0, *scratch, runner.workspaces, device_->stream};
  auto xd = alloc_device_2d(100, cols);
  auto yd = alloc_device_2d(100, rows);
  ASSERT_TRUE(xd && yd);
  ASSERT_EQ(run_product(via, *tensor, xd->ptr, 100, yd->ptr), std::nullopt);
  // cuBLAS counts by columns, so a matrix stored row by row looks transposed to it: W is passed
  // with its 64 columns as leading dimension and the transpose flag set. The 100 rows of x become
  // 100 columns of 64, and each output column of 128 is one row of y. The fake writes no result,
  // so y is not compared.
  EXPECT_EQ(cublas_call.transa, 1);
  EXPECT_EQ(cublas_call.transb, 0);
  EXPECT_EQ(std::make_tuple(cublas_call.m, cublas_call.n, cublas_call.k), std::make_tuple(128, 100, 64));
  EXPECT_EQ(std::make_tuple(cublas_call.lda, cublas_call.ldb, cublas_call.ldc), std::make_tuple(64, 64, 128));
  EXPECT_EQ(cublas_call.types, 14);
  EXPECT_EQ(cublas_call.compute, 68);
  EXPECT_EQ(cublas_call.algo, -1);
  // The fake answers from this global, so the status is put back to 0 after the check and does not
  // reach a later call.
  cublas_call.status = 13;
  EXPECT_EQ(run_product(via, *tensor, xd->ptr, 100, yd->ptr), Status("cublasGemmEx: status 13"));
  cublas_call.status = 0;
  ASSERT_EQ(sync_stream(*device_), std::nullopt);
}

// The library is empty and the pointer and stream are null, so the refusal has to come from the
// tensor's variant, before any of them is used.
TEST(PackedProductsRefusal, PlainMatrixHasNoPackedCalls) {
  DeviceTensor plain;
  plain.variant = TensorVariant::plain;
  GpuLibrary lib;
  EXPECT_EQ(unpack_rows(lib, plain, 0, 64, 0, nullptr), Status("a plain matrix has no packed product"));
  EXPECT_FALSE(product_way(lib, 0, plain, 1));
}

}  // namespace
}  // namespace pelk
