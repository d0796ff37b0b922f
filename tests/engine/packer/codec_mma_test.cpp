// The lossless mma forms: byte-level worked examples, damaged streams and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "packer/pack.h"
#include "weights.h"

namespace pelk {
namespace {

using testing::fp8_like;
using testing::random_bits;
using testing::trained_like;

std::vector<uint16_t> decode(const PackedMatrix& pm) {
  std::vector<uint16_t> out(pm.rows * pm.columns, 0xDEAD);
  EXPECT_TRUE(decode_any_pack(pm.view(), out));
  return out;
}

uint32_t code_of(const PackedMatrix& pm, uint64_t block, uint32_t p) {
  const uint8_t* b = pm.data.data() + block * 1280;
  uint32_t j = p >> 5, k = p & 31, word;
  std::memcpy(&word, b + 4 * (k < 16 ? j : 32 + j), 4);
  return (word >> (2 * (k & 15))) & 3;
}

// Matrix offset of block position p in a tile, written from the other description of
// the order (row bits p7 p8 p9 p2 p3 p4, column bits p0 p5 p6 p1).
uint64_t position_offset(uint32_t p, uint64_t columns) {
  auto bit = [&](int i) { return (p >> i) & 1; };
  uint32_t row = bit(7) + 2 * bit(8) + 4 * bit(9) + 8 * (bit(2) + 2 * bit(3) + 4 * bit(4));
  uint32_t col = bit(0) + 2 * bit(5) + 4 * bit(6) + 8 * bit(1);
  return row * columns + col;
}

TEST(MmaForm, AllZeroMatrix) {
  std::vector<uint16_t> w(128 * 32, 0);
  auto pm = pack_mma_blocks(w, 128, 32);
  ASSERT_TRUE(pm);
  auto exps = mma_exponents(pm->h0, pm->h1, pm->h2);
  std::array<uint8_t, 10> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(exps, want);
  EXPECT_EQ(pm->h0 >> 24, 2u);
  EXPECT_EQ(pm->h1 >> 24, 0xFFu);
  for (uint64_t b = 0; b < 4; ++b)
    for (uint32_t p = 0; p < 1024; ++p) ASSERT_EQ(code_of(*pm, b, p), 0u);
  EXPECT_EQ(pm->third, std::vector<uint32_t>(5, 128));
  EXPECT_EQ(pm->second, std::vector<uint8_t>(384, 0));
  auto chosen = pack_mma(w, 128, 32);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->mma12);
  EXPECT_EQ(decode(*chosen), w);
}

TEST(MmaForm, SignSitsInThePartnersByte) {
  std::vector<uint16_t> w(1024, 0);
  w[0] = 0x3F80;  // block positions 0 and 1 are row 0, columns 0 and 1
  w[1] = 0xBF80;
  auto pm = pack_mma_blocks(w, 64, 16);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->data[256], 0x01);
  EXPECT_EQ(pm->data[257], 0x00);
  EXPECT_EQ(decode(*pm), w);
}

TEST(MmaForm, BlockOfRareExponentsIsFlaggedAndChoosesMma12) {
  // Block 0 holds three common exponents; block 1 only rare ones, nearly all outside
  // the ten ranked, so nearly every weight there is a patch record.
  std::vector<uint16_t> w(64 * 32);
  auto offsets = tile_offsets(32);
  for (uint32_t p = 0; p < 1024; ++p) {
    w[offsets[p]] = uint16_t((100 + p % 3) << 7 | (p & 0x7F));
    uint32_t rare = 110 + p % 140;  // each rare exponent at most 8 times
    w[offsets[p] + 16] = uint16_t(rare << 7 | 0x8000 * (p & 1) | (p >> 3));
  }
  auto pm = pack_mma_blocks(w, 64, 32);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->third[0] >> 31, 0u);
  EXPECT_EQ(pm->third[1] >> 31, 1u);
  EXPECT_EQ(pm->third[0] & 0x7FFFFFFF, 128u);
  EXPECT_EQ(pm->third[1] & 0x7FFFFFFF, 128u);  // block 0 has no escape
  uint32_t len = pm->third[2] - (pm->third[1] & 0x7FFFFFFF);
  EXPECT_GT(len, (18 * 900) / 8 + 4 * 64u);  // F = 1024, patch records for most
  EXPECT_EQ(decode(*pm), w);
  auto chosen = pack_mma(w, 64, 32);
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->mma12);
  EXPECT_EQ(decode(*chosen), w);
}

TEST(MmaForm, ShapesItDoesNotTake) {
  std::vector<uint16_t> w(1024, 0);
  EXPECT_TRUE(pack_mma(w, 64, 16));
  using Packer = std::function<std::optional<PackedMatrix>(std::span<const uint16_t>, uint64_t, uint64_t)>;
  for (Packer packer : {Packer(pack_mma_blocks), Packer(pack_mma12), Packer(pack_mma), Packer(pack_mma_fp8)}) {
    for (auto [rows, cols] : {std::pair{32, 32}, {128, 8}, {64, 17}}) {
      try {
        packer(std::span(w.data(), size_t(rows * cols)), rows, cols);
        ADD_FAILURE() << rows << " x " << cols << " was taken";
      } catch (const PackFault& e) {
        EXPECT_STREQ(e.what(), "a matrix this layout does not take");
      }
    }
    EXPECT_THROW(packer(w, 64, 32), PackFault);  // n != rows x columns
  }
}

TEST(MmaForm, EscapeLevelsByRank) {
  // One tile: exponent ranks 0..10 and beyond, so every escape kind appears.
  std::vector<uint16_t> w(1024);
  auto offsets = tile_offsets(16);
  for (uint32_t p = 0; p < 1024; ++p) {
    uint32_t rank = p < 990 ? p % 10 : 10 + p % 20;
    uint32_t e = rank < 10 ? 120 + rank : 10 + rank;
    w[offsets[p]] = uint16_t(e << 7 | (p * 37 & 0x7F) | (p & 2 ? 0x8000 : 0));
  }
  auto pm = pack_mma_blocks(w, 64, 16);
  ASSERT_TRUE(pm);
  EXPECT_EQ(decode(*pm), w);
  EXPECT_TRUE(check_mma_offsets(pm->data, pm->second, pm->third));
}

TEST(MmaForm, DamagedStreams) {
  std::vector<uint16_t> w(1024, 0x3F80);
  auto pm = pack_mma_blocks(w, 64, 16);
  ASSERT_TRUE(pm);
  auto exps = mma_exponents(pm->h0, pm->h1, pm->h2);
  std::span<const uint8_t> block(pm->data.data(), 1280);
  uint16_t out[1024];
  std::vector<uint8_t> zeros(8, 0);
  // A block without escapes: only g = 0, 3, 5, 7 make whole records, and any record
  // names an escape that is not there.
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{0, true}, {1, false}, {2, false}, {3, false}, {4, false}, {6, false}};
  for (auto c : cases)
    EXPECT_EQ(decode_mma_block(block, std::span(zeros.data(), c.len), exps, out), c.ok) << c.len;
}

TEST(MmaForm, TableChecks) {
  auto w = trained_like(64 * 64, 3);
  auto pm = pack_mma_blocks(w, 64, 64);
  ASSERT_TRUE(pm);
  ASSERT_TRUE(check_mma_offsets(pm->data, pm->second, pm->third));
  struct Case {
    const char* what;
    std::function<void(PackedMatrix&)> damage;
    bool check_ok, decode_ok;
  } cases[] = {
      {"inner flag", [](PackedMatrix& m) { m.third[1] |= 0x80000000u; }, true, true},
      {"flag on the last entry", [](PackedMatrix& m) { m.third.back() |= 0x80000000u; }, false, true},
      {"first offset 127", [](PackedMatrix& m) { m.third[0] = 127; }, false, false},
      {"buffer one byte short", [](PackedMatrix& m) { m.second.pop_back(); }, false, true},
      {"offsets decrease", [](PackedMatrix& m) { std::swap(m.third[1], m.third[2]); }, false, false},
      {"offset past the buffer", [](PackedMatrix& m) { m.third.back() = uint32_t(m.second.size() + 1); }, false, false},
      {"one entry missing", [](PackedMatrix& m) { m.third.pop_back(); }, false, false},
      {"wrong form byte", [](PackedMatrix& m) { m.h0 = (m.h0 & 0xFFFFFF) | 5u << 24; }, true, false},
  };
  for (auto& c : cases) {
    PackedMatrix m = *pm;
    c.damage(m);
    EXPECT_EQ(check_mma_offsets(m.data, m.second, m.third), c.check_ok) << c.what;
    std::vector<uint16_t> out(w.size());
    bool decoded = decode_mma_pack(m.view(), out);
    EXPECT_EQ(decoded, c.decode_ok) << c.what;
    if (decoded) {
      EXPECT_EQ(out, w) << c.what;
    }
  }
}

TEST(MmaForm, EmptyMatrix) {
  PackedMatrix pm;
  pm.rows = 0;
  pm.columns = 16;
  pm.h0 = 3u << 24;
  pm.third = {128};
  auto full = expand_mma_pack(pm.view());
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->data.empty());
  std::vector<uint16_t> none;
  EXPECT_TRUE(decode_mma_pack(full->view(), none));
}

TEST(Mma12Form, WindowAndExceptions) {
  // Exponents 100..115 are the window (hb = 50); one weight of exponent 133.
  std::vector<uint16_t> w(1024);
  auto offsets = tile_offsets(16);
  for (uint32_t p = 0; p < 1024; ++p) w[offsets[p]] = uint16_t((100 + p % 16) << 7 | (p & 0x7F));
  w[offsets[77]] = uint16_t(133 << 7 | 0x8000 | 5);
  w[offsets[78]] = uint16_t(101 << 7);
  w[offsets[79]] = uint16_t(115 << 7);
  auto pm = pack_mma12(w, 64, 16);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->h0, 50u * 0x01010101u);
  ASSERT_EQ(pm->second.size(), 16u);  // one exception padded to four entries
  uint32_t entry;
  std::memcpy(&entry, pm->second.data(), 4);
  EXPECT_EQ(entry, 112u << 16 | 77);
  EXPECT_EQ(pm->third, (std::vector<uint32_t>{0, 1}));
  // Position 78 = 32*2 + 8*1 + 6: its offset sits in byte 16*2 + 4*1 + 1 (bits 4..6).
  EXPECT_EQ((pm->data[16 * 2 + 4 * 1 + 1] >> 4) & 7, 0);   // exponent 101: offset 0
  EXPECT_EQ((pm->data[16 * 2 + 4 * 1 + 2] >> 4) & 7, 7);   // position 79, exponent 115: offset 7
  EXPECT_EQ(decode(*pm), w);
}

TEST(Mma12Form, NoExceptionsInsideTheWindow) {
  std::vector<uint16_t> w(64 * 32);
  for (size_t i = 0; i < w.size(); ++i) w[i] = uint16_t((40 + i % 16) << 7 | (i * 7 & 0x7F) | (i & 4 ? 0x8000 : 0));
  auto pm = pack_mma12(w, 64, 32);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->second, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(pm->third, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(decode(*pm), w);
}

TEST(Mma12Form, BlockFields) {
  std::vector<uint8_t> block(1536, 0);
  uint16_t out[1024];
  std::vector<uint8_t> none;
  block[0] = 0x07;
  block[1] = 0x87;
  decode_mma12_block(block, none, 120, out);
  EXPECT_EQ(out[0] >> 8, 127);
  EXPECT_EQ(out[1] >> 8, 255);
  // A word whose only set bit is bit 4: position 5 gets offset 1.
  std::fill(block.begin(), block.end(), 0);
  block[0] = 0x10;
  decode_mma12_block(block, none, 0, out);
  for (uint32_t p = 0; p < 8; ++p) EXPECT_EQ(out[p] >> 8, p == 5 ? 1 : 0) << p;
  // An exception naming position 1023 changes only that value.
  std::fill(block.begin(), block.end(), 0);
  uint32_t exc = 0x15u << 16 | 1023;
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &exc, 4);
  decode_mma12_block(block, bytes, 3, out);
  for (uint32_t p = 0; p < 1024; ++p) ASSERT_EQ(out[p] >> 8, p == 1023 ? (3 ^ 0x15) : 3) << p;
}

// The high-byte fields read the other way the format is told: word g holds positions
// 8g..8g+7, byte q of W for q < 4 and byte q - 4 of W rotated left by 4 for the rest.
TEST(Mma12Form, FieldsMatchTheRotatedWordReading) {
  auto bytes = random_bits(768, 21);
  std::vector<uint8_t> block(1536);
  std::memcpy(block.data(), bytes.data(), 1536);
  std::vector<uint8_t> none;
  for (uint32_t hb : {0u, 37u, 120u}) {
    uint16_t out[1024];
    decode_mma12_block(block, none, hb, out);
    for (uint32_t g = 0; g < 128; ++g) {
      uint32_t w;
      std::memcpy(&w, block.data() + 4 * g, 4);
      uint32_t rotated = (w << 4) | (w >> 28);
      for (uint32_t q = 0; q < 8; ++q) {
        uint32_t field = q < 4 ? (w >> (8 * q)) & 0xFF : (rotated >> (8 * (q - 4))) & 0xFF;
        uint32_t high = (field & 0x80) | ((hb + (field & 7)) & 0x7F);
        uint32_t p = 8 * g + q;
        uint32_t j = p >> 5, k = p & 31;
        uint32_t low = block[k < 16 ? 512 + 16 * j + k : 1024 + 16 * j + (k - 16)];
        ASSERT_EQ(out[p], high << 8 | low) << "hb " << hb << " position " << p;
      }
    }
  }
}

TEST(Mma12Form, WindowChoice) {
  std::array<uint64_t, 256> counts{};
  EXPECT_EQ(choose_exponent_window(counts), 0u);
  counts[254] = 5;
  counts[255] = 9;
  EXPECT_EQ(choose_exponent_window(counts), 120u);
  counts = {};
  counts[60] = 3;  // in the windows 23..30; the smallest wins
  EXPECT_EQ(choose_exponent_window(counts), 23u);
  counts[75] = 3;  // only window 30 holds both
  EXPECT_EQ(choose_exponent_window(counts), 30u);
}

TEST(CompactMma, Refusals) {
  auto w = fp8_like(64 * 32, 9);
  auto pm = pack_mma_fp8(w, 64, 32);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->form(), 3);
  EXPECT_EQ(pm->data.size(), 2u * 768);
  EXPECT_EQ(decode(*pm), w);
  auto finite_low = w;
  finite_low[5] = 0x3F81;
  EXPECT_FALSE(pack_mma_fp8(finite_low, 64, 32));
  auto nan_low = w;
  nan_low[5] = 0x7FC1;  // a NaN payload in the low bits: the full form holds it
  auto full = pack_mma_fp8(nan_low, 64, 32);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->form(), 2);
  EXPECT_EQ(decode(*full), nan_low);
}

TEST(CompactMma, ExpandRefusesOtherForms) {
  auto w = fp8_like(1024, 2);
  auto pm = pack_mma_fp8(w, 64, 16);
  ASSERT_TRUE(pm);
  PackedMatrix short_data = *pm;
  short_data.data.pop_back();
  EXPECT_FALSE(expand_mma_pack(short_data.view()));
  PackedMatrix full_form = *pm;
  full_form.h0 = (full_form.h0 & 0xFFFFFF) | 2u << 24;
  EXPECT_FALSE(expand_mma_pack(full_form.view()));
}

TEST(MmaRoundTrip, EveryLosslessFormBitForBit) {
  struct Matrix {
    const char* name;
    std::vector<uint16_t> w;
    uint64_t rows, cols;
  };
  std::vector<uint16_t> specials;
  for (uint32_t e = 0; e < 256; ++e)
    for (uint32_t m : {0u, 1u, 0x40u, 0x7Fu}) specials.push_back(uint16_t(e << 7 | m)), specials.push_back(uint16_t(0x8000 | e << 7 | m));
  specials.resize(64 * 32, 0x7FC1);
  std::vector<Matrix> matrices = {
      {"random bits", random_bits(128 * 96, 1), 128, 96},
      {"trained-like", trained_like(256 * 128, 2), 256, 128},
      {"wide", trained_like(64 * 2048, 3), 64, 2048},
      {"special values", specials, 64, 32},
  };
  for (auto& m : matrices) {
    for (auto [form, packer] : {std::pair{"mma", &pack_mma_blocks}, {"mma12", &pack_mma12}, {"choice", &pack_mma}}) {
      auto pm = packer(m.w, m.rows, m.cols);
      ASSERT_TRUE(pm) << m.name << " " << form;
      EXPECT_EQ(decode(*pm), m.w) << m.name << " " << form;
      if (!pm->mma12) {
        EXPECT_TRUE(check_mma_offsets(pm->data, pm->second, pm->third));
      }
    }
  }
  auto fp8 = fp8_like(128 * 64, 4);
  auto pm = pack_mma_fp8(fp8, 128, 64);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->form(), 3);
  EXPECT_EQ(decode(*pm), fp8);
}

TEST(MmaRoundTrip, TileOrderMatchesBothDescriptions) {
  for (uint32_t p = 0; p < 1024; ++p) ASSERT_EQ(tile_offsets(48)[p], position_offset(p, 48)) << p;
  auto w = random_bits(64 * 32, 5);
  auto pm = pack_mma_blocks(w, 64, 32);
  ASSERT_TRUE(pm);
  // The mantissa byte of block position p of tile 1 holds the weight at its offset.
  for (uint32_t p = 0; p < 1024; ++p) {
    uint32_t j = p >> 5, k = p & 31;
    uint8_t byte = pm->data[1280 + (k < 16 ? 256 + 16 * j + k : 768 + 16 * j + (k - 16))];
    ASSERT_EQ(byte >> 1, w[position_offset(p, 32) + 16] & 0x7F) << p;
  }
}

TEST(OldSaves, DecodeTheOldEscapeEncoding) {
  // One tile, exponents: codes 0..2 -> 10, 11, 12; class 0..2 -> 20, 21, 22; class 3
  // code 0..2 -> 30, 31, 32; code 3 a literal exponent byte.
  std::vector<uint8_t> block(1280, 0);
  uint32_t code3 = 0xFFFFFFFF;
  std::memcpy(block.data(), &code3, 4);  // positions 0..15 are escapes
  // Escapes 0..15: classes 0,1,2,3 repeated; class-3 escapes (3, 7, 11, 15) take
  // second-level codes 0, 1, 2, 3 (a literal 77).
  uint32_t classes = 0;
  for (int e = 0; e < 16; ++e) classes |= uint32_t(e % 4) << (2 * e);
  std::vector<uint8_t> stream = {0b11100100, 77, 0, 0, 0, 0};
  std::memcpy(stream.data() + 2, &classes, 4);
  PackedMatrix pm;
  pm.rows = 64;
  pm.columns = 16;
  pm.data = block;
  pm.second.assign(128, 0);
  pm.second.insert(pm.second.end(), stream.begin(), stream.end());
  pm.second.resize(pm.second.size() + 256, 0);
  pm.third = {128, uint32_t(128 + stream.size())};
  pm.h0 = 10 | 11 << 8 | 12 << 16 | 0xFFu << 24;
  pm.h1 = 20 | 21 << 8 | 22 << 16 | 0xFFu << 24;
  pm.h2 = 30 | 31 << 8 | 32 << 16 | 0xFFu << 24;
  std::vector<uint16_t> out(1024);
  ASSERT_TRUE(decode_mma_pack_v1(pm.view(), out));
  auto offsets = tile_offsets(16);
  uint8_t want[16] = {20, 21, 22, 30, 20, 21, 22, 31, 20, 21, 22, 32, 20, 21, 22, 77};
  for (int p = 0; p < 16; ++p) EXPECT_EQ((out[offsets[p]] >> 7) & 0xFF, want[p]) << p;
  EXPECT_EQ((out[offsets[16]] >> 7) & 0xFF, 10);
  // Without the literal byte the stream does not hold its escapes.
  PackedMatrix cut = pm;
  cut.second.erase(cut.second.begin() + 129);
  cut.third[1] -= 1;
  EXPECT_FALSE(decode_mma_pack_v1(cut.view(), out));
  PackedMatrix new_tag = pm;
  new_tag.h0 = (new_tag.h0 & 0xFFFFFF) | 2u << 24;
  EXPECT_FALSE(decode_mma_pack_v1(new_tag.view(), out));
}

}  // namespace
}  // namespace pelk
