// Layout emission: the members of a pack, its tiers, the settled layout and refusals.
#include <gtest/gtest.h>

#include "packer/pack.h"
#include "weights.h"

namespace pelk {
namespace {

using testing::fp8_like;
using testing::int4_trained;
using testing::trained_like;

// Flattens a member to name:dtype:first dimension, such as x.pelk_data:U8:3072, so a table row can
// state it as one string. It reads shape[0], so a member needs at least one dimension.
std::vector<std::string> names(const EmittedPack& e) {
  std::vector<std::string> out;
  for (auto& m : e.members) out.push_back(m.name + ":" + m.dtype + ":" + std::to_string(m.shape[0]));
  return out;
}

TEST(Emission, MembersTiersAndSettledLayout) {
  // 64 x 32 is two tiles of 64 x 16 side by side. Tile 0 uses exponents 100..102; tile 1, reached
  // by adding 16 to the offset, spreads over 110..249, with no exponent more than 8 times. That
  // spread is what makes a request for mma settle on mma12.
  auto rare = std::vector<uint16_t>(64 * 32);
  auto offsets = tile_offsets(32);
  for (uint32_t p = 0; p < 1024; ++p) {
    rare[offsets[p]] = uint16_t((100 + p % 3) << 7);
    rare[offsets[p] + 16] = uint16_t((110 + p % 140) << 7 | (p & 0x7F));
  }
  auto i4_input = trained_like(64 * 32, 1);
  auto fp8 = fp8_like(64 * 32, 2);
  struct Case {
    const char* what;
    Layout asked;
    std::vector<uint16_t> w;
    Layout settled;
    // Expected beginnings of the strings from names(). An entry ending in a colon leaves the size
    // open because it depends on the values; the fixed sizes follow from the two tiles, for
    // example 2 * 1536 = 3072 bytes for mma12, and base tables hold one entry per tile plus one.
    std::vector<std::string> members;
    std::vector<uint32_t> tiers;  // checked when not empty
  } cases[] = {
      {"rare exponents in mma", Layout::mma, rare, Layout::mma12,
       {"x.pelk_data:U8:3072", "x.pelk_exc:I32:", "x.pelk_exc_base:I32:3"}, {}},
      {"i4 of 64 x 32", Layout::i4, i4_input, Layout::i4,
       {"x.pelk_data:U8:1024", "x.pelk_blocks:U8:128", "x.pelk_block_base:I32:3"}, {100663296, 0, 0}},
      {"fp8 values in the compact form", Layout::mma_fp8, fp8, Layout::mma_fp8,
       {"x.pelk_data:U8:1536", "x.pelk_blocks:U8:", "x.pelk_block_base:I32:3"}, {}},
      {"four-bit checkpoint in i4x", Layout::i4x, int4_trained(64, 32, 3), Layout::i4x,
       {"x.pelk_data:U8:1024", "x.pelk_blocks:U8:128", "x.pelk_block_base:I32:3"}, {}},
  };
  for (auto& c : cases) {
    // emit_layout may overwrite the matrix it is given, so it gets a copy and c.w stays as the
    // reference.
    auto w = c.w;
    auto e = emit_layout(c.asked, w, 64, 32, "x.pelk_", "x");
    ASSERT_TRUE(e) << c.what << ": " << e.error().message;
    EXPECT_EQ(e->layout, c.settled) << c.what;
    auto got = names(*e);
    ASSERT_EQ(got.size(), c.members.size()) << c.what;
    // Compares just as many characters as the expected string has, which is how x.pelk_exc:I32:
    // matches whatever count follows.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, c.members[i].size()), c.members[i]) << c.what;
    if (!c.tiers.empty()) {
      EXPECT_EQ(e->tiers, c.tiers) << c.what;
    }
    // The single tier of mma12 is its exponent window, where the tile layouts carry three header
    // words.
    if (c.settled == Layout::mma12) {
      EXPECT_EQ(e->tiers.size(), 1u) << c.what;
    }
    if (c.settled != Layout::i4) {
      EXPECT_EQ(w, c.w) << c.what;  // lossless forms leave the matrix as it was
    }
  }
}

// After a lossy emission the caller's matrix must hold what the pack decodes to, so a digest taken
// from it later describes the packed weights and not the source.
TEST(Emission, LossyLayoutsWriteTheirValuesBack) {
  for (Layout l : {Layout::i6, Layout::i5, Layout::i4, Layout::i3}) {
    auto w = trained_like(128 * 64, 4);
    auto e = emit_layout(l, w, 128, 64, "m.pelk_", "m");
    ASSERT_TRUE(e);
    // These layouts have no offset table to pass, hence the empty third span. The three tiers go
    // in as the header words by which decode_any_pack tells the layouts apart.
    PackView v{e->members[0].data, e->members[1].data, {}, 128, 64, e->tiers[0], e->tiers[1], e->tiers[2], false};
    std::vector<uint16_t> decoded(w.size());
    ASSERT_TRUE(decode_any_pack(v, decoded));
    EXPECT_EQ(decoded, w);
    // Compares with the input made again from the same seed, since w itself was overwritten.
    // Without this check a layout that changed nothing would pass as well.
    EXPECT_NE(w, trained_like(128 * 64, 4));
  }
}

TEST(Emission, ReadyMadeCodes) {
  std::vector<int8_t> codes(64 * 32);
  std::vector<uint16_t> scales(64, f32_to_bf16_rne(0.03125f));
  // Cycles through -31..31, the symmetric range of six-bit codes.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = int8_t(int(i % 63) - 31);
  // Starts at zero so that the values found afterwards can have come from the codes and scales
  // alone, not from a fit of w.
  std::vector<uint16_t> w(codes.size(), 0);
  // The edits to codes and scales further down are meant to reach emit_layout through this same
  // object, so both vectors must outlive it and keep their size.
  ReadyCodes ready{codes, scales};
  auto e = emit_layout(Layout::i6, w, 64, 32, "q.pelk_", "q", &ready);
  ASSERT_TRUE(e) << e.error().message;
  for (size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], dequantize(scales[0], codes[i])) << i;
  // One past the largest six-bit code, 31.
  codes[5] = 32;
  auto refused = emit_layout(Layout::i6, w, 64, 32, "q.pelk_", "q", &ready);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "q: not a six-bit layout's matrix, or decoded to other bits than its codes");
  codes[5] = 15;
  scales[3] = 0x7F80;
  auto inf = emit_layout(Layout::i5, w, 64, 32, "q.pelk_", "q", &ready);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message, "q: not a five-bit layout's matrix, or decoded to other bits than its codes");
}

TEST(Emission, Refusals) {
  auto w = trained_like(64 * 32, 5);
  auto finite_low = fp8_like(64 * 32, 6);
  // A finite value with its lowest mantissa bit set, which the compact form cannot hold. The
  // refusal comes from comparing the decoded bits with the weights.
  finite_low[7] = 0x3F81;
  // The label "a + b" differs from the member prefix to show that messages use the label. The i4
  // and i3 rows have 32 rows of weights, half of a 64-row tile; the i5r row has 512 weights, no
  // whole thousand.
  struct Case {
    Layout layout;
    std::vector<uint16_t> w;
    uint64_t rows, cols;
    const char* message;
  } cases[] = {
      {Layout::mma_fp8, finite_low, 64, 32, "a + b: decoded to other bits than its weights"},
      {Layout::c3r, w, 64, 32,
       "a + b: a codebook row layout holds codes made apart (an export), not a fit of the weights"},
      {Layout::c2r, w, 64, 32,
       "a + b: a codebook row layout holds codes made apart (an export), not a fit of the weights"},
      {Layout::hb, w, 64, 32,
       "a + b: a Zurezuzizud save packs each of its linears in a layout of their own (the plan says which)"},
      {Layout::i5r, std::vector<uint16_t>(w.begin(), w.begin() + 512), 16, 32,
       "a + b: not a 5-bit row layout's matrix (columns of 32 and whole thousands of weights), or decoded to other "
       "bits than its codes"},
      {Layout::i4x, w, 64, 32,
       "a + b: not a checkpoint trained to four bits (no codes times a scale give its weights bit for bit)"},
      {Layout::i4, std::vector<uint16_t>(w.begin(), w.begin() + 32 * 32), 32, 32,
       "a + b: not a four-bit layout's matrix, or decoded to other bits than its codes"},
      {Layout::i3, w, 32, 64, "a + b: not a three-bit layout's matrix, or decoded to other bits than its codes"},
  };
  for (auto& c : cases) {
    // The copy is what the refused call could have changed. This matters most for i4 and i3, which
    // write their values back when they succeed.
    auto copy = c.w;
    auto e = emit_layout(c.layout, copy, c.rows, c.cols, "a.pelk_", "a + b");
    ASSERT_FALSE(e) << int(c.layout);
    EXPECT_EQ(e.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(e.error().message, c.message);
    EXPECT_EQ(copy, c.w) << "a refused matrix is left as it was";
  }
}

}  // namespace
}  // namespace pelk
