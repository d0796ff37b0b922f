// One qwen4x layer over a batch of consecutive rows of the one sequence: the attention half (gated
// delta-rule linear attention, or full attention with a block indexer) and the experts half, each
// between its hyper-connection mixer and the fold of its output back into the four streams. The
// same step serves decoding, verification passes of up to 8 rows, prompt chunks and the pieces of
// a prompt taken layer by layer; the row count chooses the kernels. Everything is enqueued on the
// engine's stream; nothing here waits for the GPU.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/step_plan.h"

namespace pelk {

// The attention half over `rows` hidden rows (S x H bf16 each) at positions start, start + 1, ...
// (`positions` holds them, one u32 a row). Without `skip_residual` the layer output is folded into
// the hidden rows; the graph steps fold it themselves.
Status qx_layer_step(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows, CUdeviceptr positions, uint64_t start,
                     CUdeviceptr hidden, bool skip_residual);
// The experts half: mixer, the layer's experts, the fold.
Status qx_moe_step(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows, CUdeviceptr hidden);
// Whether a two-row verification pass may take the fused linear-attention kernels.
bool qx_fused_gdn_ok(const Qwen4xEngine& e);

}  // namespace pelk
