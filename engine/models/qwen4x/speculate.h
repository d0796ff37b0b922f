// The rest of a reply in rounds of drafts: the MTP head drafts a few tokens, one verification pass
// of the main model over the last token and the drafts scores them all at once, the longest
// agreeing prefix is taken with one token of the main model's own choice, and the linear-attention
// states, convolution states and n-gram window are rolled back to the rows kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/requests.h"

namespace pelk {

// One record (kind 0, id, logit) a row of [first, end).
std::vector<TokenRecord> qx_row_records(std::span<const uint32_t> ids, std::span<const float> logits, uint64_t first,
                                        uint64_t end);

// The drafts the records accept: the longest prefix, up to `offered`, whose tokens equal the drafts.
uint64_t qx_accepted_drafts(std::span<const TokenRecord> records, std::span<const uint32_t> drafts, uint64_t offered);

// The rows of a verified pass a round keeps: row i (0 .. accepted) while the reply has room
// (made + i < max_new) and the token before it (`last` for row 0) is no stop id; at least 1.
uint64_t qx_kept_rows(uint64_t made, uint64_t max_new, uint32_t last, std::span<const TokenRecord> records,
                      uint64_t accepted, std::span<const uint32_t> stop_ids);

// The rows of a verification pass (embedded and at their positions) through every layer, captured
// in parts when `graphs`: every row's logits, argmax id and argmax logit in the draft buffers.
Status qx_verify_pass(Qwen4xEngine& e, uint64_t rows, bool graphs);

// Puts the states back as if only the first `kept` of the verified rows had been fed (with
// `fused2`, a two-row pass whose state snapshot holds the state after its first row).
Status qx_roll_back(Qwen4xEngine& e, uint64_t kept, bool fused2);

// The reply after its first token (whose draft is `first_draft`) at the draft depth (1 .. 7).
Result<GenerateResult, std::string> qx_speculate(Qwen4xEngine& e, TokenRecord first, uint32_t first_draft,
                                                 uint64_t depth, uint64_t max_new, std::span<const uint32_t> stop_ids,
                                                 uint32_t prompt_ms);

}  // namespace pelk
