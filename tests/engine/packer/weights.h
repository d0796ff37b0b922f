// Test matrices: random bit patterns, structured values and weights with the
// exponent spread of trained linears.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "packer/pack.h"

namespace pelk::testing {

// Every 16-bit pattern equally likely: NaN payloads, infinities, subnormals, -0.
inline std::vector<uint16_t> random_bits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> w(n);
  for (auto& v : w) v = uint16_t(rng());
  return w;
}

// Gaussian weights of a trained linear (std 0.02) with a few large outliers.
inline std::vector<uint16_t> trained_like(size_t n, uint32_t seed, float stddev = 0.02f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, stddev);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<uint16_t> w(n);
  for (auto& v : w) {
    float x = normal(rng);
    if (unit(rng) < 0.001f) x *= 20.0f;
    v = f32_to_bf16_rne(x);
  }
  return w;
}

// Values an 8-bit float checkpoint widens to: the low four mantissa bits zero.
inline std::vector<uint16_t> fp8_like(size_t n, uint32_t seed) {
  auto w = trained_like(n, seed);
  for (auto& v : w) v &= 0xFFF0;
  return w;
}

// Exactly codes -8..7 times one bf16 scale per group of 32: a checkpoint trained to four bits.
inline std::vector<uint16_t> int4_trained(size_t rows, size_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.002f);
  std::vector<uint16_t> w(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t g = 0; g < cols / 32; ++g) {
      float s = bf16_to_f32(f32_to_bf16_rne(std::fabs(normal(rng)) + 1e-4f));
      for (size_t k = 0; k < 32; ++k) {
        int q = int(rng() % 16) - 8;
        w[r * cols + 32 * g + k] = f32_to_bf16_rne(float(q) * s);
      }
    }
  }
  return w;
}

}  // namespace pelk::testing
