// Pieces every engine family shares: the size of the largest weight matrix in bfloat16 (for an
// unpack scratch) and the GPU candidate buffers of one logits row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/requests.h"
#include "core/sampler.h"
#include "gpu/dev.h"
#include "gpu/kern.h"

namespace pelk {

// A matrix's rows and columns.
using MatrixShape = std::pair<uint64_t, uint64_t>;

// (found, the largest rows x cols x 2), or (false, fallback) for no shapes.
std::pair<bool, uint64_t> largest_matrix_bytes(std::span<const MatrixShape> shapes, uint64_t fallback);

// A sampling setting of the GPU candidate kernel; tag 2 means absent.
struct CandidateSetting {
  float value = 0;
  uint8_t tag = 2;
};

inline constexpr uint64_t kCandidateCount = 64;

struct CandidateBuffers {
  CandidateSetting next;  // to use at the next launch
  CandidateSetting last;  // the last launch used
  DeviceBuffer ids;       // 64 32-bit ids
  DeviceBuffer values;    // 64 32-bit values
  DeviceBuffer extra;     // 8 bytes
  PinnedBuffer host;      // 256 + 256 + 8 bytes: the host copy of the three
  uint64_t row_width = 0;
  bool gpu_off = false;   // set: the engine does not use the GPU candidates

  CandidateBuffers() = default;
  CandidateBuffers(CandidateBuffers&&) noexcept = default;
  CandidateBuffers& operator=(CandidateBuffers&&) noexcept = default;
  ~CandidateBuffers();  // the device buffers in field order, then the pinned buffer
};

Result<CandidateBuffers, std::string> alloc_step_buffers(uint64_t row_width);

// GPU sampling modes: the 64 best candidates, those and the row's normaliser, or none.
inline constexpr uint8_t kGpuCandidates = 0, kGpuCandidatesAndTotal = 1, kGpuSamplingOff = 2;

// The mode of the next step (its temperature in `value`) for a sequence's sampler: off for greedy
// rows, penalties, biases or allowed lists, and while end tokens are held back; candidates for a
// top-k of 1 .. 64; candidates and the normaliser for top-p alone; else off.
CandidateSetting choose_gpu_sampling(const SamplerState& sampler, const SamplingPart& settings);

// Queues the candidates (and the normaliser) of one bf16 logits row and their copies into the host
// area, when `next` asks for them and the row's width is a multiple of 8 and at least 64; `last`
// says what was done. The host copy is read after the stream is synchronised.
Status sample_on_gpu(CandidateBuffers& c, const GenericKernels& kernels, CUstream stream, CUdeviceptr logits,
                     CUdeviceptr largest);

// The candidates of the host copy, best first, with the normaliser when one was made.
std::vector<TokenCandidate> host_candidates(const CandidateBuffers& c);
double host_total(const CandidateBuffers& c);
// What the GPU sampler last drew, for the sampler: none when it did not run.
std::optional<CandidateSet> gpu_candidates(const CandidateBuffers& c);

// The family loops' rule of one request's ends. The sampler state counts the prompt and, until
// min_tokens, holds back the end ids (unless ignore_eos lets them through) and the stop ids.
template <class Ids>
SamplerState request_sampler_state(const SamplingParams& params, std::span<const uint32_t> prompt,
                                   const Ids& end_ids) {
  SamplerState state = count_context_tokens(params.sampling, prompt);
  if (params.sampling.min_tokens > 0) {
    if (!params.ignore_eos)
      for (auto id : end_ids) state.held_back.push_back(uint32_t(id));
    for (uint32_t id : params.stop_token_ids) state.held_back.push_back(id);
  }
  return state;
}
// A token ends the reply when it is an end id (unless ignore_eos) or one of the request's stop ids.
template <class Ids>
bool ends_reply(const SamplingParams& params, const Ids& end_ids, uint32_t token) {
  const auto is = [token](auto id) { return uint64_t(id) == token; };
  return (!params.ignore_eos && std::any_of(end_ids.begin(), end_ids.end(), is)) ||
         std::any_of(params.stop_token_ids.begin(), params.stop_token_ids.end(), is);
}

}  // namespace pelk
