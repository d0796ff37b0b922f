// The weight layouts: encoders and decoders of every packed form of a bf16 matrix.
//
// Lossless forms: mma (1280 bytes per 1024 weights plus an exception stream), its
// compact form for matrices that came from 8-bit floats (768 bytes), and mma12
// (1536 bytes plus exception words). Lossy block layouts i6, i5, i4, i3 (tiles of
// 64 x 16 in the order the GPU's matrix-multiply fragments read them), the exact
// 4-bit layout i4x, and the row layouts i6r, i5r, i4r for the CPU kernels.
//
// Weights are bf16 bit patterns held as uint16_t. Everything here is a pure
// function with no device dependency; the engine, the GPU kernel library and the
// tests share it. Packers return nothing when a matrix cannot be held; decoders
// answer true or false and never read or write out of bounds, whatever the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/result.h"
#include "packer/bf16.h"
#include "packer/lib_error.h"
#include "packer/safetensors.h"
#include "packer/weights_config.h"

namespace pelk {

// ---- the packed matrix ---------------------------------------------------------

// A programming fault of a caller (a shape no caller may ask for, a matrix past the
// format's limits). The packing worker turns it into "a packing thread panicked".
struct PackFault : std::logic_error {
  using std::logic_error::logic_error;
};

inline constexpr const char* kNotThisLayout = "a matrix this layout does not take";
inline constexpr const char* kTooLargeToPack = "a matrix too large to pack";

// Form bytes, the top byte of h0.
enum FormByte : uint8_t {
  kFormMma = 2,
  kFormMmaCompact = 3,
  kFormI6 = 4,
  kFormI5 = 5,
  kFormI4 = 6,
  kFormI3 = 7,
  kFormI6r = 8,
  kFormI5r = 9,
  kFormI4r = 10,
  kFormC3r = 11,
  kFormC2r = 12,
  kFormI4x = 13,
};

// Read-only view of a pack, as it sits in memory or in a save's member tensors.
struct PackView {
  std::span<const uint8_t> data;    // blocks, tiles or rows
  std::span<const uint8_t> second;  // mma: exception buffer; mma12: u32 LE exceptions; others: scales
  std::span<const uint32_t> third;  // mma: block table; mma12: exception bases; others: zeros
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint32_t h0 = 0, h1 = 0, h2 = 0;
  bool mma12 = false;  // h0 of mma12 holds hb in every byte, so its top byte is no form byte

  uint8_t form() const { return uint8_t(h0 >> 24); }
};

struct PackedMatrix {
  std::vector<uint8_t> data;
  std::vector<uint8_t> second;
  std::vector<uint32_t> third;
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint32_t h0 = 0, h1 = 0, h2 = 0;
  bool mma12 = false;

  uint8_t form() const { return uint8_t(h0 >> 24); }
  PackView view() const { return {data, second, third, rows, columns, h0, h1, h2, mma12}; }
};

// ---- the processor's paths ---------------------------------------------------------

// Whether the encoders and decoders take their AVX2 paths, which give the same bytes as the
// plain ones: on where the processor has AVX2. A test turns them off to compare the two; on a
// processor without AVX2 they stay off whatever is asked. Process-wide.
bool codec_avx2();
void use_codec_avx2(bool on);

// ---- shared pieces of the mma forms ---------------------------------------------

// Counts of the 8-bit exponent field (bits 7..14; the sign is not part of it).
std::array<uint64_t, 256> exponent_histogram(std::span<const uint16_t> weights);
// The w in 0..120 with the most weights of exponent 2w..2w+15; the smallest on ties.
uint32_t choose_exponent_window(const std::array<uint64_t, 256>& counts);
// The ten most frequent exponents, equal counts by the smaller exponent first.
std::array<uint8_t, 10> rank_exponents(const std::array<uint64_t, 256>& counts);
// Stable sort of the 256 exponent bytes by the caller's ordering.
template <class Less>
void sort_exponents(std::array<uint8_t, 256>& exps, Less less);

// Matrix offset (row * columns + column) of each block position of a 64 x 16 tile.
std::array<uint64_t, 1024> tile_offsets(uint64_t columns);

// ---- mma, compact mma, mma12 -------------------------------------------------------

// Packers. Each proves its pack by decoding it. They throw PackFault for a shape
// they do not take (n != rows * columns, rows % 64, columns % 16) or a matrix past
// the 31-bit offsets of the format.
std::optional<PackedMatrix> pack_mma_blocks(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
std::optional<PackedMatrix> pack_mma12(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
// The mma12 form with the window that starts at hb (0..120): bands of one matrix packed apart
// with the matrix's own window join into its pack.
std::optional<PackedMatrix> pack_mma12_at(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns,
                                          uint32_t hb);
// The mma form, or mma12 when that is smaller by its estimate or the mma form has too
// many slow blocks.
std::optional<PackedMatrix> pack_mma(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
// The compact form (form byte 3), or the mma form when a non-finite weight has low
// mantissa bits set; nothing when a finite weight has any of its low four bits set.
std::optional<PackedMatrix> pack_mma_fp8(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);

// One 1280-byte block with its exception stream and the ten ranked exponents.
bool decode_mma_block(std::span<const uint8_t> block, std::span<const uint8_t> stream,
                      const std::array<uint8_t, 10>& exps, uint16_t* out1024);
// One 1536-byte block with its exception words (u32 LE bytes) and window hb.
void decode_mma12_block(std::span<const uint8_t> block, std::span<const uint8_t> exceptions, uint32_t hb,
                        uint16_t* out1024);

std::array<uint8_t, 10> mma_exponents(uint32_t h0, uint32_t h1, uint32_t h2);

// Form byte 2, into rows x columns values in row-major order.
bool decode_mma_pack(const PackView& pack, std::span<uint16_t> out);
// The compact form expanded to the mma form; nothing when the form byte is not 3
// or the data is not 768 bytes per 1024 weights.
std::optional<PackedMatrix> expand_mma_pack(const PackView& pack);
bool decode_mma12_pack(const PackView& pack, std::span<uint16_t> out);
// Packs of old saves (all three words tagged 0xFF, the old escape encoding).
bool decode_mma_pack_v1(const PackView& pack, std::span<uint16_t> out);
// The structural check of an mma form's table and streams, without decoding.
bool check_mma_offsets(std::span<const uint8_t> data, std::span<const uint8_t> escapes,
                       std::span<const uint32_t> offsets);

// ---- block layouts ---------------------------------------------------------------

struct GroupCodes {
  uint16_t scale = 0;  // bf16 bits; 0 when no scale was chosen
  std::array<uint8_t, 32> codes{};
};

// The group quantiser of every lossy layout: one bf16 scale among sixteen candidates
// by least squared error, and codes offset by qmax + 1.
GroupCodes quantize_group(const uint16_t* weights32, float qmax);
inline GroupCodes quantize_group_i6(const uint16_t* w) { return quantize_group(w, 31.0f); }
inline GroupCodes quantize_group_i5(const uint16_t* w) { return quantize_group(w, 15.0f); }
inline GroupCodes quantize_group_i4(const uint16_t* w) { return quantize_group(w, 7.0f); }
inline GroupCodes quantize_group_i3(const uint16_t* w) { return quantize_group(w, 3.0f); }

// bf16(f32(scale) * (code - offset)), the value of every lossy code.
inline uint16_t dequantize(uint16_t scale, int code_minus_offset) {
  return f32_to_bf16_rne(bf16_to_f32(scale) * float(code_minus_offset));
}

std::optional<PackedMatrix> pack_i6(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
std::optional<PackedMatrix> pack_i5(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
std::optional<PackedMatrix> pack_i4(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
std::optional<PackedMatrix> pack_i3(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
std::optional<PackedMatrix> pack_i4x(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);

// Lay out codes (one byte per weight, row-major, already offset) and scales (one per
// group of 32, row-major, bf16 or the 16-bit i4x form). The caller vouches for the
// shape (rows % 64 == 0, columns % 32 == 0) and the buffer sizes.
PackedMatrix layout_i6(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns);
PackedMatrix layout_i5(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns);
PackedMatrix layout_i4(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns,
                       uint32_t h0, uint32_t h1, uint32_t h2);
PackedMatrix layout_i3(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns);

bool decode_i6(const PackView& pack, std::span<uint16_t> out);
bool decode_i5(const PackView& pack, std::span<uint16_t> out);
bool decode_i4(const PackView& pack, std::span<uint16_t> out);  // form bytes 6 (i4) and 13 (i4x)
bool decode_i3(const PackView& pack, std::span<uint16_t> out);

// i4x: a group that is exactly codes -8..7 times one f32 scale, bit for bit.
struct ExactGroup {
  float scale = 0.0f;
  std::array<int8_t, 32> codes{};
};
std::optional<ExactGroup> exact_int4_group(const uint16_t* weights32);

// ---- row layouts -----------------------------------------------------------------

// The matrix is given transposed (transpose_bf16 of packer/fp8.h): rows R' of the
// pack are columns of the source.
std::optional<PackedMatrix> pack_rows(unsigned bits, std::span<const uint16_t> weights, uint64_t rows, uint64_t columns);
bool decode_rows(const PackView& pack, std::span<uint16_t> out);
uint64_t row_stride(unsigned bits, uint64_t columns);

// Any pack by its form: mma (also compact, expanded first), mma12, block and row
// layouts. False for a form these decoders do not hold.
bool decode_any_pack(const PackView& pack, std::span<uint16_t> out);

// ---- layout emission ---------------------------------------------------------------

// Codes and scales that a quantisation-aware checkpoint brings ready-made: one signed
// code per weight (row-major) and one bf16 scale per group of 32 weights of a row.
struct ReadyCodes {
  std::span<const int8_t> codes;
  std::span<const uint16_t> scales;
};

struct EmittedPack {
  std::vector<SavedTensor> members;  // "{prefix}data" and the rest of the form's members
  Layout layout = Layout::mma;       // the layout the pack settled on
  std::vector<uint32_t> tiers;       // [hb] for mma12, else [h0, h1, h2]
};

// Packs one matrix in layout L and checks the pack by decoding it. Lossy layouts
// write their decoded weights back over `weights`, so that what a manifest hashes is
// what the pack decodes to; lossless forms leave it as it is. Row layouts take the
// transposed matrix and shape. `prefix` is "{pack}.pelk_"; `label` names the matrix in
// messages. PackFault from the mma packers passes through (a caller's fault).
Result<EmittedPack, LibError> emit_layout(Layout layout, std::span<uint16_t> weights, uint64_t rows, uint64_t columns,
                                          std::string_view prefix, std::string_view label,
                                          const ReadyCodes* ready = nullptr);

// The layout a pack settles on by its form byte (mma12 by its flag).
Layout settled_layout(const PackedMatrix& pm);

// ---- template definitions ---------------------------------------------------------

template <class Less>
void sort_exponents(std::array<uint8_t, 256>& exps, Less less) {
  // Insertion sort: stable, and 256 entries are few.
  for (size_t i = 1; i < exps.size(); ++i) {
    uint8_t v = exps[i];
    size_t j = i;
    while (j > 0 && less(v, exps[j - 1])) {
      exps[j] = exps[j - 1];
      --j;
    }
    exps[j] = v;
  }
}

}  // namespace pelk
