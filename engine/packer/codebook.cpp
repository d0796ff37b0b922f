/*
 * Two packed forms of low-bit matrices are checked, read and decoded here, and the second is also
 * written. In both, a size check works out the exact byte lengths with overflow tests, and the
 * code readers then index raw bytes with no bounds checks, so the check has to come first; the
 * decoders run it themselves. The first form multiplies a table value by a scale and rounds, while
 * the second copies its bf16 value unchanged. write_codebook_rows mirrors codebook_rows_code, so a
 * change of bit order must be made in both.
 */
#include "packer/codebook.h"

#include <cstring>

#include "packer/pack.h"

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace pelk {

namespace {

// The pointer may be odd, hence memcpy rather than a cast. Bytes are taken in host order, which
// matches the stored little-endian values on a little-endian host.
inline uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Lengths of codes, scales and table for a shape, or nothing on overflow.
struct HbSizes {
  uint64_t codes, scales, table;
};

std::optional<HbSizes> hb_sizes(uint32_t bits, uint64_t rows, uint64_t cols) {
  if ((bits != 2 && bits != 3) || rows == 0 || cols == 0 || cols % 32 != 0) return std::nullopt;
  // Because cols is a multiple of 32, these divisions are exact, and dividing first keeps
  // row_codes from overflowing. For 2 rows, 64 columns and 3 bits: 2 x 24 = 48 code bytes, 2 x 4 =
  // 8 scale bytes and 2 x 16 = 32 table bytes.
  uint64_t row_codes = cols / 8 * bits, codes, scales, table;
  if (__builtin_mul_overflow(rows, row_codes, &codes)) return std::nullopt;
  if (__builtin_mul_overflow(rows, cols / 16, &scales)) return std::nullopt;
  if (__builtin_mul_overflow(rows, uint64_t(2) << bits, &table)) return std::nullopt;
  return HbSizes{codes, scales, table};
}

}  // namespace

bool hb_sizes_fit(const HbView& m) {
  auto s = hb_sizes(m.bits, m.rows, m.cols);
  return s && m.codes.size() == s->codes && m.scales.size() == s->scales && m.table.size() == s->table;
}

std::optional<HbMatrix> make_hb_matrix(uint32_t bits, uint64_t rows, uint64_t cols, std::vector<uint8_t> codes,
                                       std::vector<uint8_t> scales, std::vector<uint8_t> table) {
  // The arrays are moved in before the check, so on refusal they are dropped along with m.
  HbMatrix m{std::move(codes), std::move(scales), std::move(table), rows, cols, bits};
  if (!hb_sizes_fit(m.view())) return std::nullopt;
  // This tests the factors alone; the product of two finite values can still round to infinity in
  // the decoder.
  for (size_t i = 0; i + 1 < m.scales.size(); i += 2)
    if (!bf16_is_finite(load_u16(m.scales.data() + i))) return std::nullopt;
  for (size_t i = 0; i + 1 < m.table.size(); i += 2)
    if (!bf16_is_finite(load_u16(m.table.data() + i))) return std::nullopt;
  return m;
}

// Codes lie lowest bits first. With 2 bits, k = 10 is in byte 2 at shift 4. With 3 bits, eight
// codes fill a 24-bit little-endian group, so k = 10 is in the group at byte 3, at shift 6.
uint32_t hb_code(const HbView& m, uint64_t r, uint64_t k) {
  const uint8_t* row = m.codes.data() + r * (m.cols / 8 * m.bits);
  if (m.bits == 2) return (row[k / 4] >> (2 * (k % 4))) & 3;
  const uint8_t* g = row + 3 * (k / 8);
  uint32_t v = g[0] | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16;
  return (v >> (3 * (k % 8))) & 7;
}

bool decode_hb_matrix(const HbView& m, std::span<uint16_t> out) {
  if (!hb_sizes_fit(m) || out.size() != m.rows * m.cols) return false;
  // Two passes as the format's reference: unpack every code, then scale and look up.
  std::vector<uint8_t> codes(m.rows * m.cols);
  for (uint64_t r = 0; r < m.rows; ++r)
    for (uint64_t k = 0; k < m.cols; ++k) codes[r * m.cols + k] = uint8_t(hb_code(m, r, k));
  std::vector<float> work(m.rows * m.cols);
  uint32_t entries = 1u << m.bits;
  for (uint64_t r = 0; r < m.rows; ++r) {
    // Eight slots suit the 3-bit table; with 2 bits the first four are filled, and no code exceeds
    // 3.
    float table[8];
    for (uint32_t c = 0; c < entries; ++c) table[c] = bf16_to_f32(load_u16(m.table.data() + 2 * (r * entries + c)));
    for (uint64_t k = 0; k < m.cols; ++k) {
      // Each row has cols / 32 scales: with 64 columns, row 1 and k = 40 use scale 1 x 2 + 1 = 3,
      // at byte 6.
      float scale = bf16_to_f32(load_u16(m.scales.data() + 2 * (r * (m.cols / 32) + k / 32)));
      // Two 8-bit significands multiply to at most 16 bits, which f32 holds exactly within its
      // normal range, so the rounding to bf16 below is then the only one.
      work[r * m.cols + k] = scale * table[codes[r * m.cols + k]];
    }
  }
  for (size_t i = 0; i < work.size(); ++i) out[i] = f32_to_bf16_rne(work[i]);
  return true;
}

std::array<std::string, 3> export_array_names(uint64_t expert, bool down) {
  std::string index = std::to_string(expert);
  // Short numbers are padded to three digits and longer ones kept whole: 7 gives "e007.up.codes",
  // 1234 gives "e1234.up.codes".
  if (index.size() < 3) index.insert(0, 3 - index.size(), '0');
  std::string stem = "e" + index + (down ? ".downT." : ".up.");
  return {stem + "codes", stem + "scales", stem + "codebook"};
}

std::optional<HbView> open_codebook_rows(uint32_t bits, uint64_t rows, uint64_t cols, std::span<const uint8_t> data,
                                         std::span<const uint8_t> blocks, std::span<const uint8_t> codebook) {
  // The view borrows the three spans, so their buffers must outlive it. Unlike make_hb_matrix,
  // this checks sizes and not whether the values are finite.
  HbView v{data, blocks, codebook, rows, cols, bits};
  if (!hb_sizes_fit(v)) return std::nullopt;
  return v;
}

// ---- host codebook rows -----------------------------------------------------------

uint32_t codebook_entries(uint8_t type) {
  static constexpr uint32_t k[4] = {3, 4, 8, 16};
  return type < 4 ? k[type] : 0;
}

uint64_t codebook_row_bytes(uint8_t type, uint64_t cols) {
  switch (type) {
    case 0:
      // A last byte may be partly used: 7 columns take 2 bytes. The other types divide exactly,
      // since well-formed widths are multiples of 256.
      return (cols + 4) / 5;
    case 1:
      return cols / 4;
    case 2:
      return 3 * (cols / 8);
    case 3:
      return cols / 2;
    default:
      return 0;
  }
}

bool codebook_rows_well_formed(const CodebookRows& m) {
  uint32_t k = codebook_entries(m.type);
  if (k == 0 || m.rows == 0 || m.cols == 0) return false;
  if (m.type != 0 && m.cols % 256 != 0) return false;
  uint64_t codes, book;
  if (__builtin_mul_overflow(m.rows, codebook_row_bytes(m.type, m.cols), &codes)) return false;
  if (__builtin_mul_overflow(m.rows, uint64_t(k) * 2, &book)) return false;
  return m.codes.size() == codes && m.codebook.size() == book;
}

uint32_t codebook_rows_code(const CodebookRows& m, uint64_t r, uint64_t c) {
  const uint8_t* row = m.codes.data() + r * codebook_row_bytes(m.type, m.cols);
  if (m.type == 0) {
    // The first column is the lowest base-3 digit, and each division drops one digit: byte 86 = 2
    // + 1 x 3 + 1 x 81 holds codes 2, 1, 0, 0, 1.
    uint32_t byte = row[c / 5];
    for (uint64_t i = 0; i < c % 5; ++i) byte /= 3;
    return byte % 3;
  }
  unsigned b = m.type + 1;  // 2, 3 or 4 bits
  uint64_t bit = b * c;
  uint32_t v = row[bit >> 3];
  // A 3-bit code can cross into the next byte: column 2 starts at bit 6 and ends at bit 9. Reading
  // that byte only when needed also avoids running past the row's end.
  if ((bit & 7) + b > 8) v |= uint32_t(row[(bit >> 3) + 1]) << 8;
  return (v >> (bit & 7)) & ((1u << b) - 1);
}

bool decode_codebook_rows_matrix(const CodebookRows& m, std::span<uint16_t> out) {
  if (!codebook_rows_well_formed(m) || out.size() != m.rows * m.cols) return false;
  uint32_t k = codebook_entries(m.type);
  for (uint64_t r = 0; r < m.rows; ++r) {
    const uint8_t* book = m.codebook.data() + 2 * k * r;
    for (uint64_t c = 0; c < m.cols; ++c) {
      uint32_t code = codebook_rows_code(m, r, c);
      // A ternary byte of 243 or more is outside the format; its digit 4 reads 3 or more.
      out[r * m.cols + c] = code < k ? load_u16(book + 2 * code) : 0;
    }
  }
  return true;
}

std::optional<CodebookRowsOwned> write_codebook_rows(uint8_t type, uint64_t rows, uint64_t cols,
                                                     std::span<const uint8_t> codes,
                                                     std::span<const uint16_t> codebook) {
  uint32_t k = codebook_entries(type);
  if (k == 0 || rows == 0 || cols == 0 || (type != 0 && cols % 256 != 0)) return std::nullopt;
  if (codes.size() != rows * cols || codebook.size() != rows * k) return std::nullopt;
  // Checked before packing, because a code too large for its field would spill into its neighbours
  // when OR-ed in.
  for (uint8_t c : codes)
    if (c >= k) return std::nullopt;
  CodebookRowsOwned m;
  m.rows = rows;
  m.cols = cols;
  m.type = type;
  uint64_t row_bytes = codebook_row_bytes(type, cols);
  // The bit fields are OR-ed into place, so the bytes must start at zero.
  m.codes.assign(rows * row_bytes, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    uint8_t* row = m.codes.data() + r * row_bytes;
    const uint8_t* src = codes.data() + r * cols;
    if (type == 0) {
      for (uint64_t n = 0; n < row_bytes; ++n) {
        uint32_t byte = 0, power = 1;
        // Digits past the last column count as 0. The largest sum is 2 x (1 + 3 + 9 + 27 + 81) =
        // 242, so it fits a byte.
        for (uint64_t i = 0; i < 5; ++i, power *= 3)
          if (5 * n + i < cols) byte += src[5 * n + i] * power;
        row[n] = uint8_t(byte);
      }
      continue;
    }
    unsigned b = type + 1;
    for (uint64_t c = 0; c < cols; ++c) {
      uint64_t bit = b * c;
      // Code 5 of a 3-bit row at column 2 becomes 5 << 6 = 0x140: 0x40 goes into this byte and 1
      // into the next.
      uint32_t v = uint32_t(src[c]) << (bit & 7);
      row[bit >> 3] |= uint8_t(v);
      if ((bit & 7) + b > 8) row[(bit >> 3) + 1] |= uint8_t(v >> 8);
    }
  }
  m.codebook.resize(codebook.size() * 2);
  std::memcpy(m.codebook.data(), codebook.data(), m.codebook.size());
  return m;
}

}  // namespace pelk
