// The n-gram injection of the qwen4x layer that takes it: the layer's n-gram rows projected, each
// stream of the hidden rows gated by its match with its key, normed, and passed through the
// dilated causal convolution whose last rows the engine keeps as its n-gram window, then added to
// the hidden rows. A verification pass keeps the convolution's input rows, so a rollback can rebuild
// the window from them.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"

namespace pelk {

// Applies the layer's n-gram part to `rows` hidden rows from their n-gram rows (the embedding width
// E a row, bf16), on the engine's stream, through the engine's pass buffers (streams A and B, area
// A) and its n-gram window. Refused before any work: a hidden size above 4,096 ("streams of {}: PLE takes up to
// 4,096"), more rows than the pass buffers hold ("{} rows of n-gram input, where the pass buffers
// hold {}"), and during a verification pass more rows than the draft buffers keep ("a verification
// pass of {} rows, where the draft buffers keep {}").
Status prepare_qx_rows(Qwen4xEngine& e, const PleWeights& ple, uint64_t rows, CUdeviceptr ngram_rows,
                       CUdeviceptr hidden);

}  // namespace pelk
