// bf16 values as bit patterns: widening to f32 exactly, rounding f32 to nearest (ties to even).
// Inline, since the decoders' inner loops use them.
#pragma once

#include <cstdint>
#include <cstring>

namespace pelk {

inline float bf16_to_f32(uint16_t v) {
  uint32_t bits = uint32_t(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint32_t f32_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

inline float f32_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Round to nearest, ties to even, on the bit pattern; no special case for NaN.
inline uint16_t f32_to_bf16_rne(float f) {
  uint32_t x = f32_bits(f);
  return uint16_t((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// f32 rounded to bf16 precision and held as f32: to nearest, ties to even, on the bit pattern; a
// NaN keeps its upper 16 bits with the quiet bit (bit 22) set.
inline float f32_round_bf16(float f) {
  uint32_t x = f32_bits(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return f32_from_bits((x | 0x00400000u) & 0xFFFF0000u);
  return f32_from_bits((x + 0x7FFFu + ((x >> 16) & 1u)) & 0xFFFF0000u);
}

inline uint32_t bf16_exponent(uint16_t v) { return (v >> 7) & 0xFFu; }
inline bool bf16_is_finite(uint16_t v) { return (v & 0x7F80u) != 0x7F80u; }

}  // namespace pelk
