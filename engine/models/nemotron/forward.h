// The Nemotron-H steps: the embedding gather, one pass of n rows through every layer (Mamba-2
// mixer, attention or experts, each after its norm), the head and argmax of the last row, and the
// read-back of a step's result with the GPU sampler. Everything but the read-back is queued on the
// engine's stream without waiting, so the one-row pass can be captured as a graph.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "models/nemotron/engine.h"

namespace pelk {

// What the engine's products run on.
ProductRunner nh_runner(const NemotronHEngine& e);

// Rows 0 .. n-1 of x from the embedding of 1 .. chunk token ids.
Status nh_embed_tokens(NemotronHEngine& e, std::span<const uint32_t> ids);

// Every layer over rows 0 .. n-1 of x; `positions` holds one 32-bit position a row (a one-row pass
// reads decode_position), `start` is the tokens already in the caches. With `head`, the last row's
// logits, argmax id and largest logit.
Status nh_forward(NemotronHEngine& e, uint64_t n, CUdeviceptr positions, uint64_t start, bool head);

// Layer i over the n normed rows into layer_out.
Status nh_layer_step(NemotronHEngine& e, uint64_t i, uint64_t n, CUdeviceptr positions, uint64_t start);

// One prompt pass at `position` (the stream finished first: the previous pass may still read the
// positions and the embedding's index list), the head on its last row when asked; `position`
// advances.
Status nh_prompt_pass(NemotronHEngine& e, std::span<const uint32_t> ids, bool head);

// The argmax id and largest logit of the last pass, after the GPU sampler has run when asked.
Result<std::pair<uint32_t, float>, std::string> finish_nh_step(NemotronHEngine& e);

// The logits of the last pass's last row, widened to f32.
Result<std::vector<float>, std::string> read_nh_logits(NemotronHEngine& e);

}  // namespace pelk
