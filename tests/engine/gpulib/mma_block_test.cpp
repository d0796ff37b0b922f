// The block decoder the library's kernels run (engine/packer/mma_block.h), taken the way the
// kernels take it: per-position steps on many threads, the escapes on one. It must give the
// host decoders' values for every form, and a hand-made block of an old save its worked values.
#include <gtest/gtest.h>

#include <vector>

#include "packer/mma_block.h"
#include "packer/pack.h"
#include "tests/engine/packer/weights.h"

namespace pelk {
namespace {

// Block b the kernels' way: level 1 and the escapes, then each position composed on its own.
std::vector<uint16_t> kernel_block(const PackedMatrix& pm, uint64_t b) {
  std::vector<uint16_t> vals(1024);
  if (pm.mma12) {
    const uint8_t* block = pm.data.data() + b * 1536;
    uint8_t high[1024];
    for (uint32_t p = 0; p < 1024; ++p) high[p] = mma::mma12_high(block, pm.h0 & 0xFF, p);
    for (uint32_t i = pm.third[b]; i < pm.third[b + 1]; ++i)
      mma::apply_mma12_exception(mma::load_u32(pm.second.data() + 4 * uint64_t(i)), high);
    for (uint32_t p = 0; p < 1024; ++p) vals[p] = mma::mma12_value(block, high[p], p);
    return vals;
  }
  bool compact = pm.form() == mma::kFormCompact;
  const uint8_t* block = pm.data.data() + b * (compact ? 768 : 1280);
  mma::Exponents x = mma::exponents_of(pm.h0, pm.h1, pm.h2);
  const uint8_t first[4] = {x.e[0], x.e[1], x.e[2], 0};
  mma::Scratch t;
  uint32_t f = mma::level1(block, first, t.exponent, t.escapes);
  uint64_t lo = pm.third[b] & 0x7FFFFFFFu, hi = pm.third[b + 1] & 0x7FFFFFFFu;
  EXPECT_TRUE(mma::resolve_escapes(pm.second.data() + lo, hi - lo, x, t.escapes, f, t.cls, t.exponent));
  for (uint32_t p = 0; p < 1024; ++p) vals[p] = mma::compose_value(block, compact, p, t.exponent[p]);
  return vals;
}

TEST(KernelBlockSteps, GiveTheHostDecodersValues) {
  const uint64_t rows = 128, cols = 64;
  auto wide = testing::trained_like(rows * cols, 5);
  for (size_t i = 0; i < wide.size(); i += 7) wide[i] = f32_to_bf16_rne(bf16_to_f32(wide[i]) * (i % 2 ? 1e12f : 1e-12f));
  struct Case {
    const char* name;
    std::optional<PackedMatrix> (*pack)(std::span<const uint16_t>, uint64_t, uint64_t);
    std::vector<uint16_t> w;
  };
  Case cases[] = {
      {"mma, any bits", pack_mma_blocks, testing::random_bits(rows * cols, 1)},
      {"mma, wide exponents", pack_mma_blocks, wide},
      {"compact", pack_mma_fp8, testing::fp8_like(rows * cols, 2)},
      {"mma12, any bits", pack_mma12, testing::random_bits(rows * cols, 3)},
      {"mma12, wide exponents", pack_mma12, wide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = c.pack(c.w, rows, cols);
    ASSERT_TRUE(pm);
    if (c.pack == pack_mma_fp8) {
      ASSERT_EQ(pm->form(), mma::kFormCompact);
    }
    for (uint64_t b = 0; b < rows * cols / 1024; ++b) {
      auto vals = kernel_block(*pm, b);
      uint64_t origin = mma::tile_origin(b, cols);
      for (uint32_t p = 0; p < 1024; ++p)
        ASSERT_EQ(vals[p], c.w[origin + mma::tile_row(p) * cols + mma::tile_column(p)]) << "block " << b << " p " << p;
    }
  }
}

// A block of an old save with three escapes: class 0 (word 1's byte 0), class 3 with code 1
// (word 2's byte 1), class 3 with code 3 (the literal byte that follows the codes).
TEST(KernelBlockSteps, OldSaveBlock) {
  std::vector<uint8_t> data(1280, 0);
  data[0] = 0x3F;  // positions 0, 1, 2 escape (codes 3); the rest code 0
  data[256] = 0x02 | 0x01;  // position 0: mantissa 1; sign of position 1 set
  std::vector<uint8_t> second(128, 0);
  const uint8_t stream[] = {0x0D, 0x55, 0x3C, 0, 0, 0};
  second.insert(second.end(), stream, stream + 6);
  second.resize(second.size() + 256, 0);
  std::vector<uint32_t> third = {128, 134};
  uint32_t h0 = 0xFF000000u | 10 | 11 << 8 | 12 << 16, h1 = 0xFF000000u | 20 | 21 << 8 | 22 << 16,
           h2 = 0xFF000000u | 30 | 31 << 8 | 32 << 16;
  PackView view{data, second, third, 64, 16, h0, h1, h2, false};
  std::vector<uint16_t> out(1024);
  ASSERT_TRUE(decode_mma_pack_v1(view, out));
  auto at = [&](uint32_t p) { return out[mma::tile_row(p) * 16 + mma::tile_column(p)]; };
  EXPECT_EQ(at(0), uint16_t(20 << 7 | 1));
  EXPECT_EQ(at(1), uint16_t(0x8000 | 31 << 7));
  EXPECT_EQ(at(2), uint16_t(0x55 << 7));
  EXPECT_EQ(at(3), uint16_t(10 << 7));
  // One literal too few: the stream ends before it.
  third[1] = 133;
  second[128 + 1] = 0x3C;  // the class word moves one byte down
  second[128 + 2] = 0;
  EXPECT_FALSE(decode_mma_pack_v1({data, second, third, 64, 16, h0, h1, h2, false}, out));
}

}  // namespace
}  // namespace pelk
