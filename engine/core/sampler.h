// The token sampler: turns one sequence's logits (or the GPU's short list of top candidates)
// into its next token by the request's sampling settings, on the CPU. Each sequence carries its
// own SamplerState, so a fixed seed reproduces the same draws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/requests.h"

namespace pelk {

struct SamplerState {
  // The sampling settings, in their record order.
  std::vector<std::pair<uint32_t, float>> logit_bias;
  std::vector<uint32_t> allowed_token_ids;  // empty: every token is allowed
  uint64_t top_k = 0;                       // 0: off
  uint64_t min_tokens = 0;
  uint64_t seed = 0;
  float temperature = 1;
  float top_p = 1;
  float min_p = 0;
  float repetition_penalty = 1;
  float presence_penalty = 0;
  float frequency_penalty = 0;

  // Ids that may not be chosen while fewer than min_tokens tokens were recorded.
  std::vector<uint32_t> held_back;
  // One byte per vocabulary entry (1 = allowed), built on first use for allowed_size entries.
  std::vector<uint8_t> allowed_mask;
  uint64_t allowed_size = 0;
  // Context and generated tokens, kept only when the repetition penalty is not exactly 1.
  std::unordered_map<uint32_t, uint32_t> repetition_counts;
  // Generated tokens, for the presence and frequency penalties.
  std::unordered_map<uint32_t, uint32_t> output_counts;
  uint64_t generator[4] = {0, 0, 0, 0};  // xoshiro256++
  uint64_t recorded = 0;                 // tokens recorded so far
};

struct TokenCandidate {
  uint32_t token = 0;
  float logit = 0;
};

// A GPU step's candidates, sorted by logit highest first, with the whole vocabulary's total of
// exp((logit - highest) / temperature); nucleus says the list may serve top_p.
struct CandidateSet {
  bool nucleus = false;
  double total = 0;
  std::vector<TokenCandidate> candidates;
};

using TokenLogProbs = LogprobEntry;

struct SampledToken {
  uint32_t token = 0;
  std::optional<TokenLogProbs> logprobs;
};

// A sequence's state from its settings (their lists are moved in) and its context token ids.
SamplerState count_context_tokens(SamplingPart settings, std::span<const uint32_t> context);

// One step of the state's generator.
uint64_t next_random(SamplerState& state);

// The full sampler over a row of logits; records the token.
uint32_t sample_token(SamplerState& state, std::span<const float> logits);

// The candidate path over candidates sorted highest first. Returns the token (recorded) when
// the settings can be served from the list, else nothing and the state is unchanged.
std::optional<uint32_t> sample_with_params(SamplerState& state, std::span<const TokenCandidate> candidates,
                                           bool nucleus_allowed, double total);

// The logits of the calling engine's last step row, read back from the device.
using ReadRow = std::function<Result<std::vector<float>, std::string>()>;

// The candidate path when a set is given and serves the settings, else the full sampler over the
// row read back (whose error is returned unchanged).
Result<uint32_t, std::string> sample_or_argmax(SamplerState& state, const CandidateSet* set, const ReadRow& read_row);

// Draft acceptance: the draft kept with its sampled probability, else a draw among the rest.
// Returns the token (recorded) and whether it is the draft.
std::pair<uint32_t, bool> sample_probabilities(SamplerState& state, std::span<const float> logits, uint32_t draft);

// One row of a batched step: the GPU's argmax token, its 64 candidates, and the read-back of
// the row's logits for when the candidates do not serve. logprobs is the request's count of
// top alternatives, when it asked for log-probabilities.
Result<SampledToken, std::string> sample_row_token(SamplerState& state, std::optional<uint64_t> logprobs, bool greedy,
                                                   uint32_t gpu_token, std::span<const TokenCandidate> candidates,
                                                   const ReadRow& read_row);

// The log-probabilities of token over a raw row: the first n entries come from the candidates
// when given and n is at most their count, else from the whole row in rank order.
TokenLogProbs row_logprobs(std::span<const float> logits, uint32_t token, uint64_t n,
                           std::span<const TokenCandidate> candidates);

}  // namespace pelk
