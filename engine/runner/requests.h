// The generation and scoring requests of the runner's request loop: a prompt of ids answered one
// engine pass a token (the plain road) or with the engine's drafts, reusing the caches when the
// prompt extends what they hold; and a known sequence scored token by token from a position on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "offload/store.h"
#include "packer/json.h"
#include "runner/qx_face.h"

namespace pelk {

// What one request reads and changes of the loop's state.
struct QxRequestState {
  QxFace& engine;
  StoreCell& store;
  const std::vector<uint32_t>& eos_ids;
  std::vector<uint32_t>& held_tokens;  // the ids the caches hold from the last generation
};

// The logits of the last position fed, widened from the engine's bf16 row.
Result<std::vector<float>, std::string> read_qx_logits(QxFace& engine);

struct TopCandidate {
  uint32_t token = 0;
  float probability = 0;
};
// The min(n, vocabulary) highest logits, highest first, with their softmax probabilities; a NaN
// logit sorts last and counts in neither the maximum nor the sum.
std::vector<TopCandidate> top_candidates(const std::vector<float>& logits, uint64_t n);

// The SplitMix64 finalizer.
uint64_t splitmix64_mix(uint64_t s);
// The generator seed of the "seed" key (null: absent): a number is cut to a u64 (negative or not a
// number: 0; 2^64 or more: the largest); without one, a fresh seed each call.
uint64_t request_seed(const JsonValue* seed);

// A generation request of the parsed request and its ids: its reply, or its error text.
Result<std::string, std::string> qx_generation_request(QxRequestState& st, const JsonValue& request,
                                                       const std::vector<uint32_t>& ids);
// A scoring request of ids[score_from..) : its reply, or its error text.
Result<std::string, std::string> qx_scoring_request(QxRequestState& st, const JsonValue& request,
                                                    const std::vector<uint32_t>& ids, uint64_t score_from);

}  // namespace pelk
