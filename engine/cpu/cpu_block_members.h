// The level members behind block_row_sums and add_neuron_rows, one translation unit per level, and
// where each lane's high bits sit. Members take raw pointers and check nothing: the dispatchers
// of cpu_block.cpp have checked every length.
#pragma once

#include <array>
#include <cstdint>
#include <xmmintrin.h>

#include "cpu/cpu_block.h"

namespace pelk {

// Where lane m's high bits sit in its block's high-bit group: the byte, the shift in it and the
// mask of the bits (1 for Int5, 3 for Int6). Derived from the element formulas through kLaneOrder.
struct BlockHighBits {
  std::array<uint8_t, 32> byte{};
  std::array<int32_t, 32> shift{};
  uint32_t mask = 0;
};

constexpr BlockHighBits make_high_bits(uint32_t bits) {
  BlockHighBits t;
  t.mask = bits == 5 ? 1 : 3;
  for (uint32_t m = 0; m < 32; ++m) {
    uint32_t j = kLaneOrder[m];
    // Int5: bit j/2 + 16 (j mod 2) of one word; Int6: bit 2 ((j/2) mod 8) + 16 (j mod 2) of word j/16
    uint32_t at = bits == 5 ? j / 2 + 16 * (j % 2) : 32 * (j / 16) + 2 * ((j / 2) % 8) + 16 * (j % 2);
    t.byte[m] = uint8_t(at / 8);
    t.shift[m] = int32_t(at % 8);
  }
  return t;
}

inline constexpr BlockHighBits kHighBits5 = make_high_bits(5);
inline constexpr BlockHighBits kHighBits6 = make_high_bits(6);

// Offsets in a row of block b's nibble group and high-bit group.
inline uint64_t nibble_group_at(uint64_t b) { return 16 * b; }
inline uint64_t high_group_at(uint32_t bits, uint64_t columns, uint64_t b) {
  return columns / 2 + (bits == 5 ? 4 : 8) * b;
}

inline float block_scale(const BlockMatrix& m, uint64_t row, uint64_t b) {
  const uint8_t* p = m.scales.data() + 2 * (row * (m.columns / 32) + b);
  uint32_t bits = uint32_t(p[0] | (p[1] << 8)) << 16;
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

// v[k] += v[k + s] for s = 8, 4, 2, then v[0] + v[1]: the end of every row sum.
inline float block_halving_tree(const float* acc) {
  float v[16];
  for (int k = 0; k < 16; ++k) v[k] = acc[k];
  for (int s = 8; s >= 1; s /= 2)
    for (int k = 0; k < s; ++k) v[k] = v[k] + v[k + s];
  return v[0];
}

// Before the vector members multiply a neuron's row: every 64-byte line of its codes and scales.
inline void prefetch_block_row(const BlockMatrix& m, uint32_t n) {
  const uint64_t stride = m.codes.size() / m.rows, scale_bytes = 2 * (m.columns / 32);
  const uint8_t* codes = m.codes.data() + n * stride;
  const uint8_t* scales = m.scales.data() + n * scale_bytes;
  for (uint64_t at = 0; at < stride; at += 64) _mm_prefetch(reinterpret_cast<const char*>(codes + at), _MM_HINT_T0);
  for (uint64_t at = 0; at < scale_bytes; at += 64)
    _mm_prefetch(reinterpret_cast<const char*>(scales + at), _MM_HINT_T0);
}

using BlockRowsKernel = void (*)(const BlockMatrix& m, const float* z, uint64_t first, uint64_t end, float* sums);
using BlockAddKernel = void (*)(const BlockMatrix& m, const HbEntry* neurons, uint64_t count, float* out);

// The members per level row (scalar, avx2, avx512). Mutable so that a test can put a faulty
// member in a level's place and watch the level check drop that level.
struct BlockKernels {
  BlockRowsKernel rows[3];
  BlockAddKernel add[3];
};
extern BlockKernels block_kernels;

#define PELK_BLOCK_MEMBERS(level)                                                          \
  void block_rows_##level(const BlockMatrix&, const float*, uint64_t, uint64_t, float*);    \
  void block_add_##level(const BlockMatrix&, const HbEntry*, uint64_t, float*);
PELK_BLOCK_MEMBERS(scalar)
PELK_BLOCK_MEMBERS(avx2)
PELK_BLOCK_MEMBERS(avx512)
#undef PELK_BLOCK_MEMBERS

}  // namespace pelk
