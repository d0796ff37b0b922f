// One tile (64 x 16 weights) of the lossy block layouts i6, i5, i4, i4x and i3: where a lane's
// codes sit in the tile, the code of one place, the scale of its group and the weight they make.
// The packer's decoders (packer/pack.cpp), the GPU kernel library's kernels (nvcc) and their CPU
// build for the simulated device (g++) all run this code.
//
// A tile holds 32 lanes of 32 codes in the order the GPU's matrix-multiply fragments read them;
// its scales sit apart, 64 bf16 scales (the 16-bit i4x form for i4x) for each 64-row block and
// group of 32 columns, so one group's scales serve two neighbouring tiles.
//
// Device-friendly on purpose: raw pointers, no allocation, no standard library beyond <cstdint>.
#pragma once

#include <cstdint>

#include "mma_block.h"

namespace pelk::lossy {

constexpr uint32_t kFormI6 = 4;
constexpr uint32_t kFormI5 = 5;
constexpr uint32_t kFormI4 = 6;
constexpr uint32_t kFormI3 = 7;
constexpr uint32_t kFormI4x = 13;
constexpr uint32_t kScaleChunkBytes = 128;  // 64 scales of one 64-row block and group of 32 columns

// A form's tile size and the code of zero; tile_bytes 0 for a form that is no block layout.
struct BlockForm {
  uint32_t form = 0;
  uint32_t tile_bytes = 0;
  int32_t offset = 0;
};

PELK_HD BlockForm block_form(uint32_t form) {
  switch (form) {
    case kFormI6: return {form, 768, 32};
    case kFormI5: return {form, 640, 16};
    case kFormI4:
    case kFormI4x: return {form, 512, 8};
    case kFormI3: return {form, 384, 4};
    default: return {form, 0, 0};
  }
}

PELK_HD bool is_block_form(uint32_t form) { return block_form(form).tile_bytes != 0; }

// Lane l and index i of a tile name row (l >> 2) + 8 (i >> 2), column
// 2 (l & 3) + (i & 1) + 8 ((i >> 1) & 1).
PELK_HD uint32_t lane_row(uint32_t l, uint32_t i) { return (l >> 2) + 8 * (i >> 2); }
PELK_HD uint32_t lane_column(uint32_t l, uint32_t i) { return 2 * (l & 3) + (i & 1) + 8 * ((i >> 1) & 1); }
// The lane and index of row r, column c of a tile (the inverse of the two above).
PELK_HD uint32_t lane_of(uint32_t r, uint32_t c) { return (r & 7) << 2 | ((c >> 1) & 3); }
PELK_HD uint32_t index_of(uint32_t r, uint32_t c) { return (r >> 3) << 2 | (c >> 3) << 1 | (c & 1); }

// Where code i of a lane sits in the lane's words: a nibble, a single bit, or a pair of bits.
PELK_HD uint32_t nibble_shift(uint32_t i) { return 16 * (i & 1) + 4 * ((i >> 1) & 3); }
PELK_HD uint32_t bit_shift(uint32_t i) { return 16 * (i & 1) + (i >> 1); }
PELK_HD uint32_t pair_shift(uint32_t i) { return ((i & 15) & 14) + 16 * (i & 1); }

using mma::load_u32;

// The words of lane l: four of nibbles (i6, i5, i4, i4x), two of pairs (i6: the high pair of
// six bits; i3: the low pair) and one of single bits (i5: bit 4; i3: bit 2).
struct LaneWords {
  uint32_t nib[4] = {0, 0, 0, 0};
  uint32_t hi[2] = {0, 0};
  uint32_t v = 0;
};

PELK_HD LaneWords lane_words(uint32_t form, const uint8_t* tile, uint32_t l) {
  LaneWords w;
  uint32_t at01 = 0, at23 = 0;
  switch (form) {
    case kFormI4:
    case kFormI4x: at01 = 0, at23 = 256; break;
    case kFormI5:
      w.v = load_u32(tile + 4 * l);
      at01 = 128, at23 = 384;
      break;
    case kFormI6:
      w.hi[0] = load_u32(tile + 4 * l);
      w.hi[1] = load_u32(tile + 128 + 4 * l);
      at01 = 256, at23 = 512;
      break;
    case kFormI3:
      w.v = load_u32(tile + 4 * l);
      w.hi[0] = load_u32(tile + 128 + 4 * l);
      w.hi[1] = load_u32(tile + 256 + 4 * l);
      return w;
    default: return w;
  }
  w.nib[0] = load_u32(tile + at01 + 8 * l);
  w.nib[1] = load_u32(tile + at01 + 8 * l + 4);
  w.nib[2] = load_u32(tile + at23 + 8 * l);
  w.nib[3] = load_u32(tile + at23 + 8 * l + 4);
  return w;
}

// Code i (0..31) of a lane from its words, as stored: the form's offset stands for zero.
PELK_HD uint32_t lane_code(uint32_t form, const LaneWords& w, uint32_t i) {
  if (form == kFormI3) return ((w.hi[i >> 4] >> pair_shift(i)) & 3) | (((w.v >> bit_shift(i)) & 1) << 2);
  uint32_t c = (w.nib[i >> 3] >> nibble_shift(i)) & 15;
  if (form == kFormI5) c |= ((w.v >> bit_shift(i)) & 1) << 4;
  if (form == kFormI6) c |= ((w.hi[i >> 4] >> pair_shift(i)) & 3) << 4;
  return c;
}

// The 32 codes of lane l.
PELK_HD void read_lane(uint32_t form, const uint8_t* tile, uint32_t l, uint8_t* code) {
  LaneWords w = lane_words(form, tile, l);
  for (uint32_t i = 0; i < 32; ++i) code[i] = uint8_t(lane_code(form, w, i));
}

// The scale bits of lane l, index i in its group's chunk of 64 scales (row-major by the rows
// (e >> 3) + 8 (e & 7) of scale e).
PELK_HD uint16_t lane_scale(const uint8_t* chunk, uint32_t l, uint32_t i) {
  const uint8_t* s = chunk + 2 * ((l >> 2) * 8 + (i >> 2));
  return uint16_t(s[0] | s[1] << 8);
}

PELK_HD uint32_t float_bits(float f) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(f);
#else
  return __builtin_bit_cast(uint32_t, f);
#endif
}

PELK_HD float float_of(uint32_t bits) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(bits);
#else
  return __builtin_bit_cast(float, bits);
#endif
}

// Round to nearest, ties to even, on the bit pattern, NaN included (as the packer rounds).
PELK_HD uint16_t round_bf16(float f) {
  uint32_t x = float_bits(f);
  return uint16_t((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// The float32 scale of scale bits s: bf16, or for i4x sign, 4 exponent bits over `base` (word 1
// of the pack) and 11 mantissa bits.
PELK_HD float scale_value(uint32_t form, uint16_t s, uint32_t base) {
  if (form != kFormI4x) return float_of(uint32_t(s) << 16);
  uint32_t bits = (uint32_t(s >> 15) << 31) | (((((s >> 11) & 15u) + base) & 0xFFu) << 23) | (uint32_t(s & 0x7FF) << 12);
  return float_of(bits);
}

// The weight of a code: bf16(float32(scale) x (code - offset)).
PELK_HD uint16_t weight(float scale, uint32_t code, int32_t offset) {
  return round_bf16(scale * float(int32_t(code) - offset));
}

// The weight at row r, column c of a tile whose group of scales is `chunk`.
PELK_HD uint16_t tile_weight(const BlockForm& f, const uint8_t* tile, const uint8_t* chunk, uint32_t base, uint32_t r,
                             uint32_t c) {
  uint32_t l = lane_of(r, c), i = index_of(r, c);
  uint32_t code = lane_code(f.form, lane_words(f.form, tile, l), i);
  return weight(scale_value(f.form, lane_scale(chunk, l, i), base), code, f.offset);
}

}  // namespace pelk::lossy
