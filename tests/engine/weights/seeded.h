// Seeded bf16 values of moderate size for test and bench matrices: exponents 122..125, random sign
// and mantissa (an xorshift stream of the seed).
#pragma once

#include <cstdint>
#include <vector>

namespace pelk::test {

inline std::vector<uint16_t> seeded_bf16(size_t n, uint64_t seed) {
  std::vector<uint16_t> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& x : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    x = uint16_t(((s >> 8) & 1) << 15 | (122 + (s >> 16) % 4) << 7 | (s >> 32) % 128);
  }
  return v;
}

}  // namespace pelk::test
