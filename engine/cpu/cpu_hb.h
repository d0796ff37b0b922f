// Zurezuzizud experts on the host, and the process's host kernel level, chosen once by checking
// each vector level's Zurezuzizud kernels against the scalar ones.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cpu/cpu_experts.h"
#include "cpu/cpu_simd.h"

namespace pelk {

// One routed (expert, token, router weight) pair of the Zurezuzizud products.
struct HbPair {
  const HbExpert* expert = nullptr;
  uint64_t token = 0;
  float weight = 0.0f;
};

// out[p] = weight x sum over active neurons n (ascending) of h[n] x down[n], with
// h = bf16(bf16(y)^2) for y = up[n] . x > 0, in tiles of 128 neurons on the host pool. Returns the
// count of active neurons per pair, or the error of a call refused before any item runs (out is
// then untouched). A failed work item ends the call with a fatal error.
Result<std::vector<uint32_t>, std::string> run_hb_products(CpuLevel level, const Activations& z,
                                                           std::span<const HbPair> pairs, std::span<float> out,
                                                           uint64_t threads, bool pin);

// A neuron's h for its row sum y: a = bf16(y), and h = bf16(a x a) when a > 0; +0.0 otherwise
// (zeros, negatives, NaN). A neuron is active when its h is not zero.
float hb_activation(float y);

// The process's host kernel level: chosen by choose_host_level at the first call (racing first
// callers wait for it), the same ever after.
CpuLevel host_level();

// The widest level this computer runs whose Zurezuzizud products give the scalar bits on a fixed
// random workload; each level that does not is named on standard error.
CpuLevel choose_host_level();
// The same for a computer with these feature words (levels it lacks are skipped without a word).
CpuLevel choose_host_level(const CpuFeatureWords& words);

// "pelk-engine: the {} kernel of the host's experts does not make the scalar kernel's bits on
// this computer: using the next", written with a line end to standard error.
void say_level_differs(CpuLevel level);

// The host kernels' level checks: the first of avx512 and avx2 that `words` offer and `passes`
// accepts, each one refused named by say_level_differs; scalar when none is left.
CpuLevel first_passing_level(const CpuFeatureWords& words, const std::function<bool(CpuLevel)>& passes);

// The checks' random draws: one xorshift64 step (x ^= x << 13, x >> 7, x << 17), from this seed.
inline constexpr uint64_t kLevelCheckSeed = 0x9E3779B97F4A7C15;
uint64_t xorshift64(uint64_t& state);

// A Zurezuzizud matrix of random codes, scales and table drawn from `state` (xorshift64).
Result<HbMatrix, std::string> random_hb_matrix(uint64_t rows, uint64_t cols, uint32_t bits, uint64_t& state);

}  // namespace pelk
