// Sizes counted in 64 bits stop at the largest value rather than wrap round: a configuration
// with absurd figures then reads as too large, never as small.
#pragma once

#include <cstdint>
#include <limits>

namespace pelk {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace pelk
