// The qwen4x engine's sampler over rows of logits: a head's one row, or the rows of a verification
// pass, where a row's token also decides whether its draft is taken. Greedy (no sampler installed)
// keeps the GPU's argmax records; otherwise each row is sampled from its 64 best candidates when
// the settings allow, else from the whole row read back.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/requests.h"

namespace pelk {

// Rows sampled so far in this process, from candidates and from whole rows.
extern std::atomic<uint64_t> qx_rows_by_candidates, qx_rows_by_whole_row;

// `logits`: rows x vocabulary bf16 on the device, `argmax_logits` one f32 a row; one record a row
// (at most 8). Rows after the first whose token differs from its draft keep their argmax records.
Result<std::vector<TokenRecord>, std::string> qx_sample_rows(Qwen4xEngine& e, CUdeviceptr logits,
                                                             CUdeviceptr argmax_logits, std::vector<TokenRecord> records,
                                                             std::span<const uint32_t> drafts);

}  // namespace pelk
