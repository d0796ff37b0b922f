// The host experts of the streaming prefill: the experts of a layer that stay in host memory in
// the codebook-row layout, computed on the host pool while the GPU works on the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "cpu/cpu_cb.h"
#include "cpu/cpu_simd.h"

namespace pelk {

// A layer's per-expert record during the streaming prefill. The codes region holds the
// transposed down (rows x columns, down type) and then the up (gate rows, then up rows: 2 x rows);
// the codebook region holds their codebooks in the same order.
struct PrefillHostExpert {
  uint64_t resident = 0;
  uint64_t device_codes = 0;
  uint64_t device_codebook = 0;
  uint64_t host_codes = 0;
  uint64_t host_codebook = 0;
  uint64_t columns = 0;
  uint64_t rows = 0;
  uint8_t up_type = 0;
  uint8_t down_type = 0;
};

// One host expert checked for the kernels: its up, its transposed down and the clamp.
using HostExpertItem = CodebookExpert;
// A routed (item, token, weight) pair of the host share.
using HostExpertPair = CbPair;

struct HostExpertBytes {
  uint64_t codes = 0;
  uint64_t codebooks = 0;
};

// rows x rowbytes(down) + 2 rows x rowbytes(up) code bytes; 2 x (rows x K(down) + 2 rows x K(up))
// codebook bytes.
HostExpertBytes host_expert_bytes(const PrefillHostExpert& expert);

// The host share of one layer's call, in the streaming prefill's own arrays.
struct PrefillHostInputs {
  std::span<const uint8_t> flags;      // 1: the expert is computed here
  std::span<const uint64_t> offsets;   // experts + 1: expert e's entries are offsets[e] .. offsets[e + 1]
  std::span<const int32_t> tokens;     // routed tokens, grouped by expert
  std::span<const float> weights;      // their routing weights
  std::span<const uint16_t> z;         // the layer's expert input, bf16, tokens x width
  std::span<float> out;                // f32, tokens x width; zeroed, then every pair added
  std::span<const PrefillHostExpert> experts;
  uint64_t width = 0;                  // of one pair's result
  uint64_t threads = 0;                // of the host pool, 0: as many as the computer offers
  float clamp = 0.0f;
};

struct PrefillHostDone {
  uint64_t experts = 0;  // host experts with pairs (0 when no pair was routed)
  uint64_t pairs = 0;
  double millis = 0.0;
};

// The host share at the process's host kernel level.
Result<PrefillHostDone, std::string> run_prefill_host_products(const PrefillHostInputs& in);
// The same at a given level.
Result<PrefillHostDone, std::string> run_prefill_host_products(CpuLevel level, const PrefillHostInputs& in);

}  // namespace pelk
