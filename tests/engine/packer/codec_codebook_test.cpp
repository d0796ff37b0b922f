// Zurezuzizud rows and the host experts' codebook rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "packer/codebook.h"
#include "packer/pack.h"

namespace pelk {
namespace {

// Rounds each value with f32_to_bf16_rne and stores it low byte first, so 1.0f (0x3F80) becomes
// the bytes 0x80, 0x3F. Tests that patch a single value rely on this order: value i sits at bytes
// 2i and 2i + 1, with sign and exponent in the odd one.
std::vector<uint8_t> bf16_bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    uint16_t b = f32_to_bf16_rne(v);
    out.push_back(uint8_t(b));
    out.push_back(uint8_t(b >> 8));
  }
  return out;
}

// Gives 2n bytes, and an empty vector when n is 0, which the zero-row case in Sizes uses. Callers
// that think in byte counts must halve them first.
std::vector<uint8_t> repeat_bf16(float v, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    auto one = bf16_bytes({v});
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST(HbMatrix, Sizes) {
  struct Case {
    uint32_t bits;
    uint64_t rows, cols;
    // These are byte counts, not value counts. For 3 bits, 2 rows and 64 columns: codes 2 * 64 * 3
    // / 8 = 48, scales one bf16 per row and 32 columns, so 2 * 2 * 2 = 8, and a table of 8 entries
    // per row, so 2 * 8 * 2 = 32.
    size_t codes, scales, table;
    bool ok;
  } cases[] = {
      {3, 1, 32, 12, 2, 16, true}, {2, 1, 32, 8, 2, 8, true},   {3, 2, 64, 48, 8, 32, true},
      {2, 1, 48, 12, 2, 8, false}, {4, 1, 32, 16, 2, 32, false}, {3, 1, 32, 11, 2, 16, false},
      {3, 0, 32, 0, 0, 0, false},  {2, 1, 32, 8, 3, 8, false},
  };
  for (auto& c : cases) {
    auto m = make_hb_matrix(c.bits, c.rows, c.cols, std::vector<uint8_t>(c.codes), repeat_bf16(1.0f, c.scales / 2),
                            repeat_bf16(1.0f, c.table / 2));
    // Halving an odd byte count loses a byte: 3 / 2 gives one value, two bytes, which is a size
    // the matrix accepts. The matrix is therefore made again with exactly 3 raw bytes, so that the
    // odd length itself is tested.
    if (c.scales % 2) {
      m = make_hb_matrix(c.bits, c.rows, c.cols, std::vector<uint8_t>(c.codes), std::vector<uint8_t>(c.scales, 0),
                         repeat_bf16(1.0f, c.table / 2));
    }
    EXPECT_EQ(bool(m), c.ok) << c.bits << " bits, " << c.rows << " x " << c.cols;
  }
}

TEST(HbMatrix, CodesLeastSignificantFirst) {
  std::vector<uint8_t> codes2(8, 0);
  // Read from the low end in pairs of bits, 11 10 01 00 gives codes 0, 1, 2, 3. Reading from the
  // high end would give them reversed.
  codes2[0] = 0b11100100;
  auto m2 = make_hb_matrix(2, 1, 32, codes2, bf16_bytes({1.0f}), bf16_bytes({10, 20, 30, 40}));
  ASSERT_TRUE(m2);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(hb_code(m2->view(), 0, k), k);
  std::vector<uint8_t> codes3(12, 0);
  // Together the three bytes are the little-endian number 0xFAC688, eight 3-bit fields holding 0
  // to 7. Code 2 takes bits 6..8 and code 5 bits 15..17, so both cross a byte boundary.
  codes3[0] = 0x88;
  codes3[1] = 0xC6;
  codes3[2] = 0xFA;
  auto m3 = make_hb_matrix(3, 1, 32, codes3, bf16_bytes({0.5f}), bf16_bytes({0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(m3);
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(hb_code(m3->view(), 0, k), k);
  std::vector<uint16_t> out(32);
  ASSERT_TRUE(decode_hb_matrix(m3->view(), out));
  // A decoded weight is the scale times the table entry its code names. With entry k equal to k
  // and a scale of 0.5, code 6 gives 3.0.
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(out[k], f32_to_bf16_rne(0.5f * float(k)));
  EXPECT_EQ(out[8], 0);
}

TEST(HbMatrix, NonFiniteScalesOrTablesAreRefused) {
  auto table = bf16_bytes({1, 2, 3, 4});
  table[7] = 0x7F;  // entry 3 becomes 0x7F80 plus: an infinity, though no code points at it
  table[6] = 0x80;
  EXPECT_FALSE(make_hb_matrix(2, 1, 32, std::vector<uint8_t>(8, 0), bf16_bytes({1.0f}), table));
  // The two patched bytes turn 1.0 into 0x7FC0, a NaN, while the table stays finite, so the scale
  // alone causes this refusal.
  auto nan_scale = bf16_bytes({1.0f});
  nan_scale[1] = 0x7F;
  nan_scale[0] = 0xC0;
  EXPECT_FALSE(make_hb_matrix(2, 1, 32, std::vector<uint8_t>(8, 0), nan_scale, bf16_bytes({1, 2, 3, 4})));
}

// Both factors are finite, so the matrix is accepted; the product of 3e38 with itself exceeds the
// bf16 range and decodes to infinity. The finiteness rule covers the stored values, not their
// products.
TEST(HbMatrix, ProductsMayOverflowToInfinity) {
  auto m = make_hb_matrix(2, 1, 32, std::vector<uint8_t>(8, 0), bf16_bytes({3e38f}), bf16_bytes({3e38f, 0, 0, 0}));
  ASSERT_TRUE(m);
  std::vector<uint16_t> out(32);
  ASSERT_TRUE(decode_hb_matrix(m->view(), out));
  EXPECT_EQ(out[0], 0x7F80);
}

TEST(HbMatrix, DecodeRefusesSizesAndLeavesTheOutput) {
  auto m = make_hb_matrix(2, 2, 32, std::vector<uint8_t>(16, 0x1B), repeat_bf16(2.0f, 2), repeat_bf16(1.0f, 8));
  ASSERT_TRUE(m);
  // One value short of the 64 that two rows of 32 need. The 0xAAAA fill shows whether a refused
  // decode wrote anything before it gave up.
  std::vector<uint16_t> out(63, 0xAAAA);
  EXPECT_FALSE(decode_hb_matrix(m->view(), out));
  EXPECT_EQ(out, std::vector<uint16_t>(63, 0xAAAA));
  // The view is a copy whose code span is shortened to 15 of 16 bytes; the matrix keeps its data,
  // so the same arrays can be opened whole further down.
  HbView cut = m->view();
  cut.codes = cut.codes.first(15);
  std::vector<uint16_t> full(64);
  EXPECT_FALSE(decode_hb_matrix(cut, full));
  EXPECT_FALSE(open_codebook_rows(2, 2, 32, cut.codes, cut.scales, cut.table));
  auto opened = open_codebook_rows(2, 2, 32, m->codes, m->scales, m->table);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(decode_codebook_rows(*opened, full));
}

TEST(HbMatrix, ExportNames) {
  // The expert number is padded to three digits but not cut to three, as 1234 shows. The order
  // codes, scales, codebook is fixed, since callers index the result.
  EXPECT_EQ(export_array_names(7, true), (std::array<std::string, 3>{"e007.downT.codes", "e007.downT.scales",
                                                                      "e007.downT.codebook"}));
  EXPECT_EQ(export_array_names(1234, false)[0], "e1234.up.codes");
  EXPECT_EQ(export_array_names(0, false)[2], "e000.up.codebook");
}

TEST(CodebookRows, WriteAndDecodeEveryType) {
  std::mt19937 rng(5);
  for (uint8_t type = 0; type < 4; ++type) {
    uint32_t k = codebook_entries(type);
    // 163 is not a multiple of five, so the last ternary group of a row holds three digits instead
    // of five.
    uint64_t rows = 3, cols = type == 0 ? 163 : 512;
    std::vector<uint8_t> codes(rows * cols);
    for (auto& c : codes) c = uint8_t(rng() % k);
    // Each row has a table of its own, hence rows * k entries and the lookup at r * k + code
    // below. The values are sixteenths of integers from -100 to 99, which bf16 holds exactly.
    std::vector<uint16_t> book(rows * k);
    for (auto& b : book) b = f32_to_bf16_rne(float(int(rng() % 200) - 100) / 16.0f);
    auto m = write_codebook_rows(type, rows, cols, codes, book);
    ASSERT_TRUE(m) << int(type);
    EXPECT_EQ(m->codes.size(), rows * codebook_row_bytes(type, cols));
    ASSERT_TRUE(codebook_rows_well_formed(m->view()));
    std::vector<uint16_t> out(rows * cols);
    ASSERT_TRUE(decode_codebook_rows_matrix(m->view(), out));
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t c = 0; c < cols; ++c) {
        ASSERT_EQ(codebook_rows_code(m->view(), r, c), codes[r * cols + c]);
        ASSERT_EQ(out[r * cols + c], book[r * k + codes[r * cols + c]]);
      }
  }
}

TEST(CodebookRows, Encodings) {
  // Ternary: digits d0..d4 of byte 5n..5n+4; 3-bit codes straddle bytes.
  std::vector<uint8_t> codes = {2, 1, 0, 2, 2};
  auto t0 = write_codebook_rows(0, 1, 5, codes, std::vector<uint16_t>{1, 2, 3});
  ASSERT_TRUE(t0);
  // The first code is the lowest base-3 digit: 2 + 3 + 0 + 54 + 162 = 221. Five digits reach at
  // most 242, so they fit one byte.
  EXPECT_EQ(t0->codes, (std::vector<uint8_t>{2 + 3 * 1 + 9 * 0 + 27 * 2 + 81 * 2}));
  std::vector<uint8_t> c3(256, 0);
  // Bits 6 and 7 of the stream land in byte 0 as 0xC0 and bit 8 in byte 1 as 0x01.
  c3[2] = 7;  // stream bits 6..8
  auto t2 = write_codebook_rows(2, 1, 256, c3, std::vector<uint16_t>(8, 0));
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->codes[0], 0xC0);
  EXPECT_EQ(t2->codes[1], 0x01);
  // Shapes the types do not take.
  EXPECT_FALSE(write_codebook_rows(1, 1, 128, std::vector<uint8_t>(128, 0), std::vector<uint16_t>(4, 0)));
  // The column count is the one type 2 took above; here the codes are out of range, 16 being one
  // past the last entry of a 16-entry table.
  EXPECT_FALSE(write_codebook_rows(3, 1, 256, std::vector<uint8_t>(256, 16), std::vector<uint16_t>(16, 0)));
  EXPECT_FALSE(write_codebook_rows(4, 1, 256, std::vector<uint8_t>(256, 0), std::vector<uint16_t>(16, 0)));
  CodebookRows bad = t2->view();
  bad.codebook = bad.codebook.first(bad.codebook.size() - 2);
  EXPECT_FALSE(codebook_rows_well_formed(bad));
}

}  // namespace
}  // namespace pelk
