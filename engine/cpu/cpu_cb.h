// Codebook-row experts on the host pool: out[pair] = weight x Down . h with
// h[n] = bf16(clamp(up[n], -L, L) x silu(min(gate[n], L))), gate and up the rows of gate_up times
// the token's row. Tiles of 64 neurons come first; the down product of a group waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "cpu/cpu_experts.h"
#include "cpu/cpu_simd.h"

namespace pelk {

// One routed (expert, token, router weight) pair of the codebook products.
struct CbPair {
  const CodebookExpert* expert = nullptr;
  uint64_t token = 0;
  float weight = 0.0f;
};

// Every pair's output row (out holds pairs x W values), one token at a time through the 64-row
// kernels and the column chunks; any codebook type. Returns the error of a call refused before
// any item runs (out then untouched); a failed work item ends the call with a fatal error.
Result<bool, std::string> run_cb_products(CpuLevel level, const Activations& z, std::span<const CbPair> pairs,
                                          std::span<float> out, uint64_t threads, bool pin);

// The same products for the streaming prefill: up to four tokens of one expert per row call and
// two per column block of 128; types 1 to 3 and W a multiple of 128; bf16 activations, pool
// unpinned.
Result<bool, std::string> run_cb_prefill_products(CpuLevel level, std::span<const uint16_t> z,
                                                  std::span<const CbPair> pairs, std::span<float> out,
                                                  uint64_t threads);

// The hidden value of one neuron for gate g and up u under the limit L (not negative, not NaN).
float cb_hidden(float gate, float up, float limit);

// One host expert's two views when they are a shape the host kernels read: nonzero sizes,
// columns in runs of 256 but for the ternary type, the code and codebook bytes of each type, an up
// of twice the down's rows and the same columns, down rows in runs of 64 and a positive finite
// clamp. Otherwise "an expert's up is {} x {} ({}) and its transposed down {} x {} ({}) (not a
// shape this engine reads), with a clamp of {}".
Result<CodebookExpert, std::string> check_codebook_matrix(const CodebookRows& up, const CodebookRows& down, float clamp);

// The reply of a host-pairs job: its output moved back, the products' error if any, and the
// microseconds from the job's making to the products' end.
struct HostPairsReply {
  std::vector<float> out;
  std::optional<std::string> error;
  double micros = 0.0;
};

// A layer's host pairs sent to the "pelk-host-pairs" thread: one expert record per pair, the
// (token, weight) list, the output, when the job was made, the bf16 activations (kept alive by
// the sender until the reply), the pool's thread count and pin, and the level.
struct HostPairsJob {
  Sender<HostPairsReply> reply;
  std::vector<CodebookExpert> experts;
  std::vector<std::pair<uint64_t, float>> pairs;
  std::vector<float> out;
  std::chrono::steady_clock::time_point start;
  const uint16_t* z = nullptr;
  uint64_t z_len = 0;
  uint64_t threads = 0;
  bool pin = false;
  CpuLevel level = CpuLevel::scalar;
};

// Runs one job's products and sends the reply (dropped when the receiver is gone). A failed work
// item ends the calling thread's job with a fatal error and no reply.
void run_host_pairs_job(HostPairsJob job);

}  // namespace pelk
