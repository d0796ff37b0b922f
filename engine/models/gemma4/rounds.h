// Speculative rounds of a Gemma 4 engine with a draft model: the draft proposes up to
// tokens_per_round tokens one after another, reading the main model's caches, and one main pass
// over the last decided token and the proposals checks them all at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/sampler.h"
#include "models/gemma4/engine.h"

namespace pelk {

// The leading proposals (proposals[1..]) equal to the main model's argmax of the row before each,
// at most proposals.size() - 1.
uint64_t count_accepted(std::span<const uint32_t> proposals, std::span<const uint32_t> argmax);

// base, base + 1, ... as 32-bit positions.
std::vector<uint32_t> position_list(uint64_t base, uint64_t count);

// One round from the last decided token t (not yet fed) at `position` d: the accepted proposals,
// then the main model's own next token. Greedy without a sampler, else the sampler's acceptance.
// `position` advances by the tokens returned, and only on success.
Result<std::vector<uint32_t>, std::string> spec_round(Gemma4Engine& e, uint32_t t, SamplerState* sampler);

}  // namespace pelk
