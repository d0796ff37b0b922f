// The Qwen 3.5 step: the product dispatch, the embedding gather, one pass of b tokens of the
// engine's sequence through every layer (with the head of the last token when asked), and the
// readback of the step's argmax. Everything but the readback is queued on the engine's stream
// without waiting, so the one-token step can be captured as a graph.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"
#include "models/qwen35/engine.h"

namespace pelk {

// y [b x N] = x [b x K] W^T for a packed matrix (more than 64 rows of an aligned matrix may be
// unpacked for a dense GEMM) or a plain one (pk_196).
Status qwen35_product(const Qwen35Engine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t b, CUdeviceptr y);

// Residual rows 0 .. b-1 from the embedding of b token ids.
Status qwen35_embed(Qwen35Engine& e, std::span<const uint32_t> ids);

// Every layer over the b rows in the residual stream at `positions` (b 32-bit positions on the
// device); with `want_head` the final norm, LM head and argmax of the last row.
Status qwen35_forward(Qwen35Engine& e, uint64_t b, CUdeviceptr positions, bool want_head);

// One prompt chunk of the sequence at position `start`: waits for the stream (the positions and
// the embedding's placements are written from the host, and the last chunk may still read them),
// writes the positions, embeds and runs every layer, with the head when `want_head`.
Status qwen35_prompt_chunk(Qwen35Engine& e, std::span<const uint32_t> ids, uint64_t start, bool want_head);

// Records an event after the work queued so far when the engine keeps phase marks.
Status mark_phase(Qwen35Engine& e, const char* label);

// The argmax token and its logit, once the stream has finished.
Result<std::pair<uint32_t, float>, std::string> qwen35_read_step(Qwen35Engine& e);

}  // namespace pelk
