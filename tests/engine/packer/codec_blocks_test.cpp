// The group quantiser, the lossy block and row layouts, and the exact layout i4x.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "packer/pack.h"
#include "weights.h"

namespace pelk {
namespace {

using testing::int4_trained;
using testing::random_bits;
using testing::trained_like;

// The values passed here (whole numbers up to 64, half steps, small multiples of 2^20) fit in
// bf16's eight significant bits, so this rounding changes none of them.
uint16_t bf(float x) { return f32_to_bf16_rne(x); }

// In these cases the scale is the largest magnitude over qmax, rounded to bf16. The lone 1.0 at i4
// gives 1/7, stored as 0x3E12 (0.142578), and its code is 7 + 8 = 15. The ramp at i5 gives 31/15,
// stored as 0x4004 (2.0625).
TEST(QuantizeGroup, WorkedExamples) {
  std::array<uint16_t, 32> zeros{}, minus_zeros, one_in_zeros{}, ramp;
  minus_zeros.fill(0x8000);
  one_in_zeros[9] = 0x3F80;
  for (int k = 0; k < 32; ++k) ramp[k] = bf(float(k));
  struct Case {
    const char* what;
    const uint16_t* group;
    float qmax;
    uint16_t scale;
    int index;  // a weight whose code is checked
    uint8_t code;
    // The code of a zero weight, which is qmax + 1: codes are unsigned and shifted by that offset.
    uint8_t zero_code;
  } cases[] = {
      {"zeros at i6", zeros.data(), 31, 0, 0, 32, 32},
      {"zeros at i5", zeros.data(), 15, 0, 0, 16, 16},
      {"minus zeros at i4", minus_zeros.data(), 7, 0, 0, 8, 8},
      {"one among zeros at i4", one_in_zeros.data(), 7, 0x3E12, 9, 15, 8},
      {"one among zeros at i3", one_in_zeros.data(), 3, 0x3EAB, 9, 7, 4},
      {"ramp at i6", ramp.data(), 31, 0x3F80, 31, 63, 32},
      {"ramp at i5", ramp.data(), 15, 0x4004, 0, 16, 16},
  };
  for (auto& c : cases) {
    GroupCodes g = quantize_group(c.group, c.qmax);
    EXPECT_EQ(g.scale, c.scale) << c.what;
    EXPECT_EQ(g.codes[c.index], c.code) << c.what;
    // Picks a weight known to be zero: the ramp has its only zero at entry 0, and the other groups
    // are zero right after the checked entry, such as entry 10 beside the 1.0 at entry 9.
    int zero_at = c.group == ramp.data() ? 0 : (c.index + 1) % 32;
    EXPECT_EQ(g.codes[zero_at], c.zero_code) << c.what;
  }
  // The ramp decodes exactly at i6, and the lone 1.0 comes back as 1.0.
  GroupCodes r6 = quantize_group_i6(ramp.data());
  for (int k = 0; k < 32; ++k) EXPECT_EQ(r6.codes[k], 32 + k);
  // 0.142578 * 7 is 0.998047, exactly halfway between two bf16 values, and the tie goes to the
  // even one, 1.0. At i3, 0.333984 * 3 is 1.001953, which rounds down to 1.0.
  EXPECT_EQ(dequantize(0x3E12, 15 - 8), 0x3F80);
  EXPECT_EQ(dequantize(0x3EAB, 7 - 4), 0x3F80);
  // A zero scale decodes to +0, or -0 where the code is below the offset.
  EXPECT_EQ(dequantize(0, 0), 0x0000);
  EXPECT_EQ(dequantize(0, -3), 0x8000);
}

struct Lossy {
  const char* name;
  // Gives nothing when the shape, the length or a weight is refused.
  std::function<std::optional<PackedMatrix>(std::span<const uint16_t>, uint64_t, uint64_t)> pack;
  std::function<bool(const PackView&, std::span<uint16_t>)> decode;
  float qmax;
  // Bytes of one tile of 64 rows by 16 columns, which is 1024 codes: at six bits 1024 * 6 / 8 =
  // 768, at three bits 384.
  uint32_t tile_bytes;
  // The pack's layout number, kept in the top byte of h0.
  uint8_t form;
};

const Lossy kLossy[] = {
    {"i6", pack_i6, decode_i6, 31, 768, 4},
    {"i5", pack_i5, decode_i5, 15, 640, 5},
    {"i4", pack_i4, decode_i4, 7, 512, 6},
    {"i3", pack_i3, decode_i3, 3, 384, 7},
};

TEST(BlockLayouts, DecodeToTheQuantisersValues) {
  for (auto& L : kLossy) {
    for (auto [rows, cols, seed] : {std::tuple{64, 32, 1}, {128, 96, 2}, {192, 256, 3}}) {
      auto w = trained_like(size_t(rows) * cols, seed);
      auto pm = L.pack(w, rows, cols);
      ASSERT_TRUE(pm) << L.name;
      EXPECT_EQ(pm->form(), L.form);
      EXPECT_EQ(pm->data.size(), size_t(rows / 64) * (cols / 16) * L.tile_bytes);
      // One chunk of 64 two-byte scales, 128 bytes, serves 64 rows by 32 columns, so two
      // neighbouring tiles share it. The third part has one entry per tile plus one, all zero in
      // these layouts: a 64 x 32 matrix has three.
      EXPECT_EQ(pm->second.size(), size_t(rows / 64) * (cols / 32) * 128);
      EXPECT_EQ(pm->third, std::vector<uint32_t>(size_t(rows / 64) * (cols / 16) + 1, 0));
      std::vector<uint16_t> out(w.size());
      ASSERT_TRUE(L.decode(pm->view(), out)) << L.name;
      ASSERT_TRUE(decode_any_pack(pm->view(), out)) << L.name;
      int offset = int(L.qmax) + 1;
      for (int r = 0; r < rows; ++r) {
        for (int g = 0; g < cols / 32; ++g) {
          // The expected values are built group by group from the quantiser, so a code or scale
          // put in the wrong place shows up as a wrong weight at a named row and group.
          GroupCodes q = quantize_group(w.data() + r * cols + 32 * g, L.qmax);
          for (int k = 0; k < 32; ++k)
            ASSERT_EQ(out[r * cols + 32 * g + k], dequantize(q.scale, q.codes[k] - offset))
                << L.name << " row " << r << " group " << g << " weight " << k;
        }
      }
    }
  }
}

TEST(BlockLayouts, Refusals) {
  auto w = trained_like(64 * 48, 4);
  auto with_inf = trained_like(64 * 32, 5);
  // 0x7F80 is +infinity in bf16. A single such weight refuses the whole matrix.
  with_inf[100] = 0x7F80;
  for (auto& L : kLossy) {
    EXPECT_FALSE(L.pack(std::span(w.data(), 32 * 32), 32, 32)) << L.name;
    // 48 columns are three whole tiles but only one and a half groups of 32, so the matrix is
    // refused.
    EXPECT_FALSE(L.pack(w, 64, 48)) << L.name;
    EXPECT_FALSE(L.pack(with_inf, 64, 32)) << L.name;
    EXPECT_FALSE(L.pack(std::span(w.data(), 64 * 32 - 1), 64, 32)) << L.name;
  }
}

TEST(BlockLayouts, ScaleChunkOrder) {
  // 64 x 32: two tiles share one chunk; the scale of row 9, group 0 is entry 9.
  std::vector<uint16_t> w(64 * 32, 0);
  // Neighbouring rows' scales differ by about 1/7, more than bf16's spacing at these sizes, so all
  // 64 are distinct and a swapped pair would be seen.
  for (int r = 0; r < 64; ++r) w[r * 32] = bf(float(r + 1));
  auto pm = pack_i4(w, 64, 32);
  ASSERT_TRUE(pm);
  ASSERT_EQ(pm->data.size(), 1024u);
  ASSERT_EQ(pm->second.size(), 128u);
  EXPECT_EQ(pm->third.size(), 3u);
  EXPECT_EQ(pm->h0, 6u << 24);
  for (int e = 0; e < 64; ++e) {
    // Entries step through rows eight apart: entry 1 is row 8, entry 8 is row 1, and entry 9 is
    // row 1 + 8 * 1 = 9.
    int row = (e >> 3) + 8 * (e & 7);
    uint16_t s;
    std::memcpy(&s, pm->second.data() + 2 * e, 2);
    EXPECT_EQ(s, quantize_group_i4(w.data() + row * 32).scale) << e;
  }
}

// Columns 0 and 8 share a byte as its low and high nibble, row 8 comes right after row 0, and row
// 32 starts the tile's second half. The last case, row 63 and column 15, is the high nibble of
// byte 511, the tile's end.
TEST(BlockLayouts, CodePositionsInATile) {
  // One code of 0xF at a time in an i4 tile; the nibble lands at a fixed byte.
  struct Case {
    int row, col;
    size_t byte;
    bool high_nibble;
  } cases[] = {
      {0, 0, 0, false},  {0, 8, 0, true},   {8, 0, 1, false},  {0, 1, 2, false},
      {0, 2, 8, false},  {1, 0, 32, false}, {32, 0, 256, false}, {63, 15, 256 + 8 * 31 + 7, true},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> codes(64 * 32, 0);
    std::vector<uint16_t> scales(64, 0x3F80);
    codes[c.row * 32 + c.col] = 0xF;
    // Calls the layout step directly with hand-made codes, so the quantiser has no say in the
    // result.
    PackedMatrix pm = layout_i4(codes, scales, 64, 32, 6u << 24, 0, 0);
    for (size_t i = 0; i < 512; ++i) {
      uint8_t want = i == c.byte ? (c.high_nibble ? 0xF0 : 0x0F) : 0;
      ASSERT_EQ(pm.data[i], want) << c.row << "," << c.col << " byte " << i;
    }
  }
}

TEST(BlockLayouts, DamagedPacksAreRefused) {
  auto w = trained_like(64 * 64, 6);
  auto pm = pack_i5(w, 64, 64);
  ASSERT_TRUE(pm);
  std::vector<uint16_t> out(w.size());
  struct Case {
    const char* what;
    std::function<void(PackedMatrix&)> damage;
  } cases[] = {
      {"short data", [](PackedMatrix& m) { m.data.pop_back(); }},
      {"short scales", [](PackedMatrix& m) { m.second.resize(m.second.size() - 2); }},
      {"other form", [](PackedMatrix& m) { m.h0 = 4u << 24; }},
      {"rows not of 64", [](PackedMatrix& m) { m.rows = 32; }},
      {"columns not of 32", [](PackedMatrix& m) { m.columns = 48; }},
  };
  for (auto& c : cases) {
    PackedMatrix m = *pm;
    c.damage(m);
    // The output is sized from the damaged dimensions, so a refusal comes from the damage and not
    // from a wrong output length. The short output has its own check after the loop.
    std::vector<uint16_t> o(m.rows * m.columns);
    EXPECT_FALSE(decode_i5(m.view(), o)) << c.what;
  }
  EXPECT_FALSE(decode_i5(pm->view(), std::span(out.data(), out.size() - 1)));
}

// The taken strides are the row's code bytes rounded up to 16: 32 codes of five bits are 20 bytes,
// stored in 32. Here 16 x 64 is taken and 16 x 32 is not: the first holds 1024 weights, the unit
// that the third part's length counts, and the second only 512.
TEST(RowLayouts, StridesAndRefusals) {
  struct Case {
    unsigned bits;
    uint64_t rows, cols;
    bool taken;
    uint64_t stride;
  } cases[] = {
      {5, 32, 32, true, 32}, {6, 16, 64, true, 48}, {4, 32, 32, true, 16},
      {4, 16, 32, false, 0}, {4, 32, 96, true, 48}, {7, 32, 32, false, 0},
      {6, 32, 48, false, 0}, {4, 0, 32, false, 0},
  };
  for (auto& c : cases) {
    auto w = trained_like(c.rows * c.cols, unsigned(c.bits * 100 + c.cols));
    auto pm = pack_rows(c.bits, w, c.rows, c.cols);
    ASSERT_EQ(bool(pm), c.taken) << c.bits << " " << c.rows << "x" << c.cols;
    if (!pm) continue;
    EXPECT_EQ(row_stride(c.bits, c.cols), c.stride);
    EXPECT_EQ(pm->data.size(), c.rows * c.stride);
    EXPECT_EQ(pm->second.size(), 2 * c.rows * (c.cols / 32));
    EXPECT_EQ(pm->third, std::vector<uint32_t>(c.rows * c.cols / 1024 + 1, 0));
    EXPECT_EQ(pm->form(), c.bits == 6 ? 8 : c.bits == 5 ? 9 : 10);
  }
  // i5r with one group: bytes 20..31 of each row stay zero.
  auto w = random_bits(32 * 32, 7);
  // Clears the top exponent bit, so the exponent field is at most 127 and can never be the 255
  // that marks infinity or NaN.
  for (auto& v : w) v &= 0xBFFF;  // finite
  auto pm = pack_rows(5, w, 32, 32);
  ASSERT_TRUE(pm);
  for (uint64_t r = 0; r < 32; ++r)
    for (int b = 20; b < 32; ++b) ASSERT_EQ(pm->data[r * 32 + b], 0);
}

TEST(RowLayouts, DecodeToTheQuantisersValues) {
  for (unsigned bits : {4u, 5u, 6u}) {
    auto w = trained_like(64 * 96, bits);
    auto pm = pack_rows(bits, w, 64, 96);
    ASSERT_TRUE(pm);
    std::vector<uint16_t> out(w.size());
    ASSERT_TRUE(decode_rows(pm->view(), out));
    // Gives 7, 15 and 31 for four, five and six bits.
    float qmax = float((1 << (bits - 1)) - 1);
    // Groups can be counted straight through the matrix because 96 columns are exactly three
    // groups, so none crosses a row's end.
    for (size_t g = 0; g < w.size() / 32; ++g) {
      GroupCodes q = quantize_group(w.data() + 32 * g, qmax);
      for (int k = 0; k < 32; ++k) ASSERT_EQ(out[32 * g + k], dequantize(q.scale, q.codes[k] - int(qmax) - 1));
    }
    PackedMatrix bad = *pm;
    bad.data.pop_back();
    EXPECT_FALSE(decode_rows(bad.view(), out));
  }
}

TEST(I4x, Groups) {
  std::array<uint16_t, 32> minus_zeros, mixed_zeros{}, half_steps;
  minus_zeros.fill(0x8000);
  mixed_zeros[3] = 0x8000;
  for (int k = 0; k < 32; ++k) half_steps[k] = bf(0.5f * float(k % 16 - 8));
  auto mz = exact_int4_group(minus_zeros.data());
  ASSERT_TRUE(mz);
  // Compared as bits because -0.0 == 0.0 holds for floats. The sign sits in the scale: -0 times
  // code 0 gives -0 back.
  EXPECT_EQ(f32_bits(mz->scale), 0x80000000u);
  EXPECT_EQ(mz->codes, (std::array<int8_t, 32>{}));
  // With zero codes the scale's one sign holds for the whole group, so +0 and -0 together are
  // refused.
  EXPECT_FALSE(exact_int4_group(mixed_zeros.data()));
  auto hs = exact_int4_group(half_steps.data());
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->scale, 0.5f);
  // These codes are signed and carry no offset. They span the full four-bit range, -8 to 7, for
  // weights from -4.0 to 3.5.
  for (int k = 0; k < 32; ++k) EXPECT_EQ(hs->codes[k], k % 16 - 8);
}

TEST(I4x, MatrixOfMinusZeros) {
  std::vector<uint16_t> w(64 * 32, 0x8000);
  auto pm = pack_i4x(w, 64, 32);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->h0, 13u << 24);
  EXPECT_EQ(pm->h1, 127u);
  uint16_t s;
  std::memcpy(&s, pm->second.data(), 2);
  EXPECT_EQ(s, 0x8000);
  // Two codes of zero, each stored with the offset of 8.
  EXPECT_EQ(pm->data[0], 0x88);
  std::vector<uint16_t> out(w.size());
  // The form here is 13 and not i4's 6, yet decode_i4 reads this pack too.
  ASSERT_TRUE(decode_i4(pm->view(), out));
  EXPECT_EQ(out, w);
}

TEST(I4x, TrainedToFourBitsRoundTrips) {
  auto w = int4_trained(128, 64, 11);
  auto pm = pack_i4x(w, 128, 64);
  ASSERT_TRUE(pm);
  std::vector<uint16_t> out(w.size());
  ASSERT_TRUE(decode_any_pack(pm->view(), out));
  // Compared with the input itself, bit for bit, where the lossy layouts are held only to the
  // quantiser's values.
  EXPECT_EQ(out, w);
}

TEST(I4x, Refusals) {
  // Group scales 1.0 and 2^20: exponent fields 127 and 147, more than 16 apart.
  std::vector<uint16_t> w(64 * 64);
  // Each row has one group at either scale. Both groups are exact by themselves, so it is the
  // spread of 20 between their exponents that refuses the matrix.
  for (int r = 0; r < 64; ++r)
    for (int k = 0; k < 64; ++k) w[r * 64 + k] = bf(float(k % 16 - 8) * (k < 32 ? 1.0f : 1048576.0f));
  EXPECT_FALSE(pack_i4x(w, 64, 64));
  EXPECT_FALSE(pack_i4x(trained_like(64 * 32, 12), 64, 32));
  // These weights do fit four bits; the 48 columns, not a multiple of 32, are what is refused.
  EXPECT_FALSE(pack_i4x(int4_trained(64, 48, 1), 64, 48));
}

}  // namespace
}  // namespace pelk
