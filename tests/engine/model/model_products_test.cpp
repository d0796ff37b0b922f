// The packed-matrix calls of the dense engine on the simulated device with the GPU library built
// here: decoding is lossless and the packed product matches a float product on the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "model_products.h"
#include "packer/pack.h"

namespace pelk {
namespace {

float from_bf16(uint16_t v) {
  uint32_t bits = uint32_t(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return uint16_t((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

std::vector<uint16_t> random_bf16(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = to_bf16(dist(rng));
  return out;
}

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

  auto way = product_way(*lib_, 0, *tensor, 100);
  ASSERT_TRUE(way) << way.error();

  // The second 64-row block alone, then the whole matrix, bit for bit.
  auto out = alloc_device_2d(rows, cols);
  ASSERT_TRUE(out);
  std::vector<uint16_t> got(rows * cols);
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
  ASSERT_EQ(packed_linear(*lib_, *tensor, xd->ptr, n, yd->ptr, spaces, device_->stream), std::nullopt);
  ASSERT_EQ(sync_stream(*device_), std::nullopt);
  std::vector<uint16_t> y(n * rows);
  ASSERT_EQ(read_device_16(*yd, 0, y), std::nullopt);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t r = 0; r < rows; ++r) {
      double want = 0;
      for (uint64_t k = 0; k < cols; ++k) want += double(from_bf16(x[i * cols + k])) * from_bf16(w[r * cols + k]);
      // One bf16 rounding of the result: a relative 2^-8, with a floor for sums near zero.
      EXPECT_NEAR(from_bf16(y[i * rows + r]), want, std::abs(want) / 128 + 1e-3) << i << " " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PackedProducts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mma12" : "mma"; });

TEST(PackedProductsRefusal, PlainMatrixHasNoPackedCalls) {
  DeviceTensor plain;
  plain.variant = TensorVariant::plain;
  GpuLibrary lib;
  EXPECT_EQ(unpack_rows(lib, plain, 0, 64, 0, nullptr), Status("a plain matrix has no packed product"));
  EXPECT_FALSE(product_way(lib, 0, plain, 1));
}

}  // namespace
}  // namespace pelk
