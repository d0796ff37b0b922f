// The Gemma 4 steps: the products, the embedding gather, one pass of n rows through every layer
// (with the head, soft-cap and argmax of the last h rows), the one-token decode step and the
// read-backs. Everything but the read-backs is queued on the engine's stream without waiting, so
// the one-row pass can be captured as a graph.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "models/gemma4/engine.h"

namespace pelk {

// A layer kind's head size, KV heads, rotary pairs and tables, cache positions and window.
struct Gemma4KindFigures {
  uint32_t head_dim, kv_heads, pairs, slots;
  int32_t window;
  CUdeviceptr cosines, sines;
};
Gemma4KindFigures gemma4_kind_figures(const Gemma4Engine& e, Gemma4LayerKind kind);

// y [n x rows] = x [n x cols] W^T for a packed matrix.
Status gemma4_product(const Gemma4Engine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y);

// Rows 0 .. n-1 of x from the embedding of 1 .. chunk token ids.
Status gemma4_embed(Gemma4Engine& e, std::span<const uint32_t> ids);

// Every layer over the n rows of x at `positions` (n 32-bit positions on the device), then the head
// over the last h rows (0 .. verify_rows).
Status gemma4_forward(Gemma4Engine& e, uint64_t n, CUdeviceptr positions, uint64_t h);

// One prompt chunk at position `start` with the head on its last `h` rows; `position` advances.
Status gemma4_prompt_chunk(Gemma4Engine& e, std::span<const uint32_t> ids, uint64_t h);

// One token at `position`: "the cache is full" past the capacity; `position` advances on success.
Result<std::pair<uint32_t, float>, std::string> gemma4_decode_step(Gemma4Engine& e, uint32_t token);

// Row 0's argmax id and logit, after the GPU sampler has run over row 0 when asked.
Result<std::pair<uint32_t, float>, std::string> finish_gemma4_step(Gemma4Engine& e);

// The first vocabulary logits of the head's rows, widened to f32.
Result<std::vector<float>, std::string> read_back_logits(Gemma4Engine& e, uint64_t rows = 1);

}  // namespace pelk
