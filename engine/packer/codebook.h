// Codebook rows: matrices whose weights are codes into a small table of values per
// row. Two forms:
//
// - HbMatrix, the Zurezuzizud rows of the c2r and c3r packs: 2- or 3-bit codes,
//   a bf16 scale per run of 32 weights and a table of 2^bits bf16 values per row;
//   the weight is scale x table[code], rounded to bf16. The codes come ready-made
//   from an export and are only copied and checked here.
// - CodebookRows, the host experts' rows: ternary, 2-, 3- or 4-bit codes selecting
//   one of K bf16 values of the row's codebook.
//
// Both are read by the engine's CPU kernels; this module writes and checks them and
// holds their plain reference decoders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelk {

// ---- Zurezuzizud rows ------------------------------------------------------------

// Borrowed bytes of one matrix.
struct HbView {
  std::span<const uint8_t> codes;   // rows x cols x bits / 8 bytes, row by row
  std::span<const uint8_t> scales;  // bf16 LE, rows x cols / 32 values, row-major
  std::span<const uint8_t> table;   // bf16 LE, rows x 2^bits values, row-major
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint32_t bits = 0;
};

// The owned form, admitted by make_hb_matrix.
struct HbMatrix {
  std::vector<uint8_t> codes;
  std::vector<uint8_t> scales;
  std::vector<uint8_t> table;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint32_t bits = 0;

  HbView view() const { return {codes, scales, table, rows, cols, bits}; }
};

// Whether the three lengths are exactly those of bits, rows and cols (bits 2 or 3,
// rows > 0, cols a positive multiple of 32).
bool hb_sizes_fit(const HbView& m);

// Takes the arrays when the sizes fit and every scale and table value is finite;
// nothing otherwise (each caller words its own failure).
std::optional<HbMatrix> make_hb_matrix(uint32_t bits, uint64_t rows, uint64_t cols, std::vector<uint8_t> codes,
                                       std::vector<uint8_t> scales, std::vector<uint8_t> table);

// The code of weight k of row r.
uint32_t hb_code(const HbView& m, uint64_t r, uint64_t k);

// Fills out (rows x cols, row-major) with the matrix's weights; false, leaving out
// untouched, when the sizes do not fit or out has another length.
bool decode_hb_matrix(const HbView& m, std::span<uint16_t> out);

// The names of one expert's arrays in an export of codes: "e{:03}.{up|downT}.{codes,
// scales,codebook}".
std::array<std::string, 3> export_array_names(uint64_t expert, bool down);

// The reader side's names for the same two steps: open checks the sizes of a c3r or
// c2r pack's members (data, blocks, codebook), decode fills rows x cols values.
std::optional<HbView> open_codebook_rows(uint32_t bits, uint64_t rows, uint64_t cols, std::span<const uint8_t> data,
                                         std::span<const uint8_t> blocks, std::span<const uint8_t> codebook);
inline bool decode_codebook_rows(const HbView& m, std::span<uint16_t> out) { return decode_hb_matrix(m, out); }

// ---- host codebook rows -----------------------------------------------------------

// Codebook types: 0 ternary (five base-3 digits a byte, K = 3), 1 2-bit (K = 4),
// 2 3-bit (K = 8), 3 4-bit (K = 16).
struct CodebookRows {
  std::span<const uint8_t> codes;
  std::span<const uint8_t> codebook;  // bf16 LE, K values a row
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint8_t type = 0;
};

struct CodebookRowsOwned {
  std::vector<uint8_t> codes;
  std::vector<uint8_t> codebook;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint8_t type = 0;

  CodebookRows view() const { return {codes, codebook, rows, cols, type}; }
};

// K of a type (3, 4, 8, 16), 0 for an unknown type.
uint32_t codebook_entries(uint8_t type);
// Code bytes of one row: ceil(cols / 5), cols / 4, 3 cols / 8, cols / 2.
uint64_t codebook_row_bytes(uint8_t type, uint64_t cols);
bool codebook_rows_well_formed(const CodebookRows& m);
// The code of row r, column c (the caller vouches for the bounds).
uint32_t codebook_rows_code(const CodebookRows& m, uint64_t r, uint64_t c);
// Every weight of a well-formed matrix, row-major; false when it is not well formed
// or out has another length.
bool decode_codebook_rows_matrix(const CodebookRows& m, std::span<uint16_t> out);

// Writes a matrix from one code per weight (row-major, each below K) and K bf16
// values a row; nothing when the shape is not the type's or a code is out of range.
std::optional<CodebookRowsOwned> write_codebook_rows(uint8_t type, uint64_t rows, uint64_t cols,
                                                     std::span<const uint8_t> codes,
                                                     std::span<const uint16_t> codebook);

}  // namespace pelk
