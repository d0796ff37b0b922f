// The encoders' and decoders' AVX2 paths against their plain ones: the same packs, the same
// decoded weights, the same refusals of damaged bytes.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "packer/pack.h"
#include "weights.h"

namespace pelk {
namespace {

using testing::fp8_like;
using testing::random_bits;
using testing::trained_like;

// Runs `work` on the AVX2 paths and again on the plain ones, and gives both answers.
template <class Work>
auto on_both_paths(Work work) {
  use_codec_avx2(true);
  auto fast = work();
  use_codec_avx2(false);
  auto plain = work();
  use_codec_avx2(true);
  return std::pair{fast, plain};
}

class CodecPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!codec_avx2()) GTEST_SKIP() << "this processor takes the plain paths only";
  }
  void TearDown() override { use_codec_avx2(true); }
};

void expect_same_pack(const std::optional<PackedMatrix>& fast, const std::optional<PackedMatrix>& plain,
                      const std::string& what) {
  ASSERT_EQ(fast.has_value(), plain.has_value()) << what;
  if (!fast) return;
  EXPECT_EQ(fast->data, plain->data) << what;
  EXPECT_EQ(fast->second, plain->second) << what;
  EXPECT_EQ(fast->third, plain->third) << what;
  EXPECT_EQ(fast->h0, plain->h0) << what;
  EXPECT_EQ(fast->h1, plain->h1) << what;
  EXPECT_EQ(fast->h2, plain->h2) << what;
  EXPECT_EQ(fast->mma12, plain->mma12) << what;
}

// A decode's answer and, when it took the pack, the weights it gave.
std::pair<bool, std::vector<uint16_t>> decoded(const PackView& pack) {
  std::vector<uint16_t> out(pack.rows * pack.columns, 0xDEAD);
  bool ok = decode_any_pack(pack, out);
  if (!ok) out.clear();
  return {ok, out};
}

using Packer = std::function<std::optional<PackedMatrix>(std::span<const uint16_t>, uint64_t, uint64_t)>;

struct Encoder {
  const char* name;
  Packer pack;
};

const Encoder kEncoders[] = {
    {"mma", pack_mma_blocks},
    {"mma12", pack_mma12},
    {"mma (choice)", pack_mma},
    {"mma compact", pack_mma_fp8},
    {"i6", pack_i6},
    {"i5", pack_i5},
    {"i4", pack_i4},
    {"i3", pack_i3},
    {"i6r", [](std::span<const uint16_t> w, uint64_t r, uint64_t c) { return pack_rows(6, w, c, r); }},
    {"i4r", [](std::span<const uint16_t> w, uint64_t r, uint64_t c) { return pack_rows(4, w, c, r); }},
};

struct Matrix {
  const char* name;
  uint64_t rows, columns;
  std::vector<uint16_t> weights;
};

std::vector<Matrix> matrices() {
  std::vector<Matrix> m;
  m.push_back({"trained-like 64 x 32", 64, 32, trained_like(64 * 32, 1)});
  m.push_back({"trained-like 128 x 96", 128, 96, trained_like(128 * 96, 2)});
  m.push_back({"wide spread 192 x 256", 192, 256, trained_like(192 * 256, 3, 4.0f)});
  m.push_back({"fp8-valued 64 x 512", 64, 512, fp8_like(64 * 512, 4)});
  // Every bit pattern: NaNs, infinities, subnormals and -0 for the lossless forms; the lossy
  // ones refuse it on both paths.
  m.push_back({"random bits 128 x 64", 128, 64, random_bits(128 * 64, 5)});
  // Groups of zeros, of subnormals, of the largest finite values and of tied peaks among trained
  // ones.
  auto edges = trained_like(64 * 128, 6);
  std::mt19937 rng(6);
  for (int k = 0; k < 32; ++k) {
    edges[k] = 0;
    edges[32 + k] = uint16_t(rng() & 0x807F);
    edges[64 + k] = uint16_t(0x7F00 | (rng() & 0x807F));
    edges[96 + k] = uint16_t(0x3F80 + k % 3);
    // Peaks of one magnitude and both signs: the first of them names the peak.
    edges[128 + k] = uint16_t((k % 5 == 3 ? 0x4000 : 0x3C00 + k) | (k % 2 ? 0x8000 : 0));
  }
  m.push_back({"edge groups 64 x 128", 64, 128, edges});
  return m;
}

TEST_F(CodecPaths, EncodersGiveTheSameBytes) {
  for (const Matrix& m : matrices()) {
    for (const Encoder& e : kEncoders) {
      std::string what = std::string(e.name) + " of " + m.name;
      auto [fast, plain] = on_both_paths([&] { return e.pack(m.weights, m.rows, m.columns); });
      expect_same_pack(fast, plain, what);
      if (!fast) continue;
      auto [fast_out, plain_out] = on_both_paths([&] { return decoded(fast->view()); });
      EXPECT_TRUE(fast_out.first) << what;
      EXPECT_EQ(fast_out, plain_out) << what;
    }
  }
}

TEST_F(CodecPaths, GroupQuantiserOnAnyValues) {
  // NaNs and infinities reach the quantiser only through a caller of its own; it still answers
  // the same on both paths.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    auto w = trial % 2 ? random_bits(32, rng()) : trained_like(32, rng(), trial % 4 ? 0.02f : 1e-38f);
    for (float qmax : {31.0f, 15.0f, 7.0f, 3.0f}) {
      auto [fast, plain] = on_both_paths([&] { return quantize_group(w.data(), qmax); });
      ASSERT_EQ(fast.scale, plain.scale) << "trial " << trial << ", qmax " << qmax;
      ASSERT_EQ(fast.codes, plain.codes) << "trial " << trial << ", qmax " << qmax;
    }
  }
}

TEST_F(CodecPaths, DamagedMmaBlocksAreReadAlike) {
  // Random blocks and exception streams: either both paths refuse one, or both give its weights.
  std::mt19937 rng(8);
  auto exps = rank_exponents(exponent_histogram(trained_like(4096, 8)));
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<uint8_t> block(1280), stream(rng() % 700);
    for (auto& b : block) b = uint8_t(rng());
    for (auto& b : stream) b = uint8_t(rng());
    auto [fast, plain] = on_both_paths([&] {
      std::vector<uint16_t> out(1024, 0xDEAD);
      bool ok = decode_mma_block(block, stream, exps, out.data());
      if (!ok) out.clear();
      return std::pair{ok, out};
    });
    ASSERT_EQ(fast, plain) << "trial " << trial;
  }
  // And whole packs with one byte changed.
  auto w = trained_like(128 * 256, 9);
  for (Packer pack : {Packer(pack_mma_blocks), Packer(pack_mma12)}) {
    auto pm = pack(w, 128, 256);
    ASSERT_TRUE(pm);
    for (int trial = 0; trial < 200; ++trial) {
      PackedMatrix damaged = *pm;
      auto& bytes = trial % 2 && !damaged.second.empty() ? damaged.second : damaged.data;
      bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
      auto [fast, plain] = on_both_paths([&] { return decoded(damaged.view()); });
      ASSERT_EQ(fast, plain) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace pelk
