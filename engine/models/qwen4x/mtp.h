// The qwen4x engine's MTP head: rows of the main model's hidden state paired with the embeddings of
// the tokens one place later, through the head's own layer and mixer, then the LM head's argmax as
// the draft. The fast head computes only the first D rows and the last 512 rows of the LM head
// into a row kept at -inf elsewhere; the probability of the draft (its softmax over the row) lets
// the rounds stop drafting when the head is unsure.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"

namespace pelk {

inline constexpr uint64_t kQxDraftTail = 512;  // the LM head's last rows the fast head always computes

// Whether the fast head may run: D > 0, D < T = V - 512 (0 when V < 512), D, T and V multiples of
// 64, the flag set, and the LM head packed in a block layout the skinny products take (V rows, a
// positive multiple of 32 columns).
bool qx_fast_draft_fits(uint64_t draft_rows, uint64_t vocab, bool flag, const DeviceTensor& head);

// Whether drafting goes on once the probability product is `product`: always when min-p is 0 or
// below, else while the product is not below it.
bool qx_draft_keeps(float min_p, float product);

// The -inf logits row (V bf16 of 0xff80) and the 4-byte probability buffer, each made once.
Status qx_prepare_mtp_logits(Qwen4xEngine& e);

// The head's input over n rows: the embedding rows (already in the embedding-rows buffer) normed
// and projected by the first half, each stream of `input` normed and projected by the second half
// into `output` (n x S rows of H), the embedding half folded into every stream. `input` may be
// `output`: it is read before it is written.
Status qx_mtp_fold_input(Qwen4xEngine& e, CUdeviceptr input, CUdeviceptr output, uint64_t rows);

// The fold input, then the head's layer (its attention half) over the n rows of the hidden buffer
// at the positions buffer's positions from `start`.
Status qx_mtp_input(Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, uint64_t start);

// The head's mixer of one hidden row into the final row, then the fast head or the whole LM head
// and the argmax into the argmax buffers, then the draft probability of the row used.
Status qx_mtp_head(Qwen4xEngine& e, CUdeviceptr row);

// When the draft min-p is above 0, the probability of the argmax of `logits` into the probability
// buffer.
Status qx_draft_probability(Qwen4xEngine& e, CUdeviceptr logits);

// The head over n rows of `input` hidden state paired with `tokens` from position `start`: the
// draft token. Keeps the head's last output row as the carry and, with min-p on, the draft's
// probability as the last one.
Result<uint32_t, std::string> qx_mtp_step(Qwen4xEngine& e, CUdeviceptr input, std::span<const uint32_t> tokens,
                                          uint64_t start);

}  // namespace pelk
