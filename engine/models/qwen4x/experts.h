// The experts object of a qwen4x layer (and of its MTP layer): the layer's router, its shared
// expert and its handle on the routed experts the expert store brings into the layer's GPU places
// on demand. The engine reaches it only through the operations below, in the order of the experts
// interface: the plain forward, the parts of a graph-captured decode step, the layer-by-layer road
// of long prompts, and the give-back and take-back of the layer's places.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"
#include "offload/moe.h"

namespace pelk {

// 0: experts output [rows x 2560] bf16 for the input rows.
Status qx_experts_forward(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, CUdeviceptr output);
// 1, 2, 3.
inline bool qx_experts_all_resident(const QxLayerExperts&) { return false; }
uint64_t qx_experts_gpu_bytes(const QxLayerExperts& x);
inline std::vector<LinearShape> qx_experts_host_parts(const QxLayerExperts&) { return {}; }
// 4 to 8: the graph-captured decode step's parts. The host step leaves the shared expert's rows in
// the experts scratch's second bf16 rows and the routed pairs' partial rows beside them;
// pair_products adds the routed sums onto the output rows it is given.
bool qx_experts_graph_ready(const QxLayerExperts& x, const Qwen4xEngine& e);
Status qx_experts_graph_prepare(QxLayerExperts& x, Qwen4xEngine& e);
Status qx_experts_graph_launch(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows);
Status qx_experts_host_step(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows);
Status qx_experts_pair_products(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows);
// 9: releases what the MoE scratch keeps for the layer-by-layer road.
Status qx_experts_release_long_prompt(QxLayerExperts& x, Qwen4xEngine& e);
// 10: brings in the experts the last layer-by-layer pass planned.
Status qx_experts_fetch_planned(QxLayerExperts& x, Qwen4xEngine& e);
// 11: waits for every outstanding expert copy when some are outstanding.
Status qx_experts_settle_copies(QxLayerExperts& x, Qwen4xEngine& e);
// 12: frees the layer's places; the bytes freed (0 when they were given back already).
Result<uint64_t, std::string> qx_experts_give_back_places(QxLayerExperts& x, Qwen4xEngine& e);
// 13: makes the layer's places again when they were given back.
Status qx_experts_take_back_places(QxLayerExperts& x, Qwen4xEngine& e);
// 14: the graph step's finish after the host step: the experts' output rows (the shared expert's
// rows plus the routed sums) into `output`, which the step then folds into the hidden rows.
Status qx_experts_graph_finish(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows);
// 15 to 18: the layer-by-layer road: each part of the piece routed and its shared expert run into
// the long-prompt expert buffers, the routed experts over the whole piece, then each step's output.
bool qx_experts_layer_by_layer_mode(const QxLayerExperts& x);
Status qx_experts_route_rows(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, uint64_t offset);
Status qx_experts_pass(QxLayerExperts& x, Qwen4xEngine& e, uint64_t rows);
Status qx_experts_collect_rows(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows,
                               uint64_t offset);

// The split of p pairs of the per-pair products.
uint32_t expert_split(uint64_t pairs);

// The shared expert over n input rows into the output rows [n x 2560] bf16: fused kernels for 1 to
// 8 rows, else its int8 matrices made bf16 and multiplied by the generic set's GEMM.
Status launch_expert_products(QxLayerExperts& x, Qwen4xEngine& e, MoeScratch& moe, CUdeviceptr input, uint64_t rows,
                              CUdeviceptr output);
// The long-prompt expert buffers for the engine's long-prompt rows, kept in the shared MoE state
// and reused while they hold as many rows.
Result<ExpertBuffers*, std::string> make_expert_buffers(QxLayerExperts& x, Qwen4xEngine& e, MoeScratch& moe);

// The rows (offset, count) of each block a forward of n rows runs in.
std::vector<std::pair<uint64_t, uint64_t>> qx_forward_blocks(uint64_t rows, uint64_t step_rows, bool whole_pass);
// Refuses a block of n rows the engine's sub-batch or the per-pair products cannot take.
Status qx_check_block(uint64_t rows, uint64_t step_rows, bool whole_pass);
// The experts to fetch after a layer-by-layer pass of `rows` rows, from the pairs' expert numbers
// of its last rows: the most used last, at most `places` (or 32 until a prompt of over 8191 rows
// has set `large_prompt`).
std::vector<uint16_t> qx_prefetch_plan(std::span<const int64_t> entries, uint64_t experts, uint64_t places,
                                       uint64_t rows, bool& large_prompt);

// One item of the per-pair products: pk_146's and pk_143's buffers, its pairs and the choices a
// token (gather 1: pair p reads input row p / k).
struct QxPairItem {
  std::array<CUdeviceptr, 7> gate_up{};  // input rows, pair numbers, places, experts, place table, sums out, 0
  std::array<CUdeviceptr, 7> down{};     // sums, pair numbers, places, experts, place table, partial rows out, 0
  uint64_t count = 0;
  int32_t k = 0;
  bool gather = true;
};
// pk_146 then pk_143 with the split of the item's count; an item without pairs launches nothing.
Status launch_moe_pk146_pk143(const QxKernels& kernels, CUstream stream, const QxPairItem& item);
// An item of a sequence: an ordinary one as above with the given split; the marked item (the
// combine's buffers, its rows) runs pk_145 only when it ends the sequence.
struct QxCombine {
  std::array<CUdeviceptr, 6> buffers{};  // partial rows, weights, places, base rows, host sums, output rows
  int32_t k = 0;
  uint32_t rows = 0;
};
Status qx_moe_item_closure(const QxKernels& kernels, CUstream stream, const QxPairItem& item, uint32_t split,
                           const QxCombine* marked, bool last);
// Rows [offset, offset + rows) of a prompt taken layer by layer: the route_rows slot.
inline Status qx_experts_prompt_part(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows,
                                     uint64_t offset) {
  return qx_experts_route_rows(x, e, input, rows, offset);
}
// The graph step's fold (pk_142) over `rows` tokens: the graph_finish slot.
Status qx_experts_op_pk142(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows);

}  // namespace pelk
