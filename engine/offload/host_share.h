// The host share of a layer step whose host half is in a block layout or in codebook rows: the
// pairs of experts left in host memory computed on the CPU (inline through the host pool, or on
// the thread "pelk-host-pairs"), summed per token and added by the caller's closing pass.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cpu/cpu_block.h"
#include "cpu/cpu_cb.h"
#include "offload/host_step.h"
#include "offload/prepare.h"
#include "offload/store.h"

namespace pelk {

Status run_host_share(HostShareCall& call);
Status run_host_share_threaded(HostShareCall& call);

Result<FetchRecord, std::string> plan_layer_fetches(LayerState& layer, const std::vector<uint16_t>& distinct,
                                                    std::vector<uint64_t> pairs_per_expert, uint64_t step,
                                                    const PlanSettings& settings, const PlanCosts& costs);
// The pairs p, ascending, that no place serves and whose id is an expert of the layer.
std::vector<uint64_t> collect_host_pairs(std::span<const int64_t> places, std::span<const int64_t> ids, uint64_t experts);
std::vector<uint64_t> apply_weight_floor(const std::vector<uint64_t>& pairs, std::span<const float> weights, float floor);
// Keeps the pairs whose expert serves an important pair: one of rank below k - d in its token,
// d the token's drop count (the first token's for pairs below k), at most k - 1.
std::vector<uint64_t> drop_low_rank_pairs(const std::vector<uint64_t>& pairs, std::span<const int64_t> ids,
                                          std::span<const float> weights, uint64_t k, uint64_t first_drop,
                                          uint64_t later_drop);
std::vector<BlockJob> make_block_jobs(std::span<const uint64_t> host_pairs, const LayerState& layer,
                                      std::span<const int64_t> ids, uint64_t k, std::span<const float> weights);
// Expert `expert`'s up and transposed down as codebook rows, each of the code type the layer's part
// gives it (the transposed down's codes and codebooks first in the expert's two regions).
Result<CodebookExpert, std::string> next_rows_pair(const LayerState& layer, uint64_t expert, float clamp);
Result<std::vector<CodebookExpert>, std::string> collect_rows_pairs(std::span<const uint64_t> host_pairs,
                                                                    const LayerState& layer,
                                                                    std::span<const int64_t> ids, float clamp);
std::vector<CbPair> make_rows_jobs(const std::vector<CodebookExpert>& records, std::span<const uint64_t> host_pairs,
                                   uint64_t k, std::span<const float> weights);
// "the host's thread is gone", for a job the thread did not take.
std::string send_error_gone(HostPairsJob job);

// What the host-pairs thread runs for each job; tests put a failing body here.
using HostPairsBody = void (*)(HostPairsJob job);
HostPairsBody& host_pairs_body();

}  // namespace pelk
