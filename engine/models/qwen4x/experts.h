// The experts object of a qwen4x layer (and of its MTP layer): the layer's router, its shared
// expert and its handle on the routed experts the expert store brings into the layer's GPU places
// on demand. The engine reaches it only through the operations below, in the order of the experts
// interface: the plain forward, the parts of a graph-captured decode step, the layer-by-layer road
// of long prompts, and the give-back and take-back of the layer's places.
#pragma once

#include <cstdint>
#include <string>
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
// 4 to 8: the graph-captured decode step's parts.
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
// 14: the graph step's fold of the experts' output into the hidden rows.
Status qx_experts_graph_finish(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows);
// 15 to 18: the layer-by-layer road.
bool qx_experts_layer_by_layer_mode(const QxLayerExperts& x);
Status qx_experts_route_rows(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, uint64_t offset);
Status qx_experts_pass(QxLayerExperts& x, Qwen4xEngine& e, uint64_t rows);
Status qx_experts_collect_rows(QxLayerExperts& x, Qwen4xEngine& e, CUdeviceptr output, uint64_t rows,
                               uint64_t offset);

// The split of p pairs of the per-pair products.
uint32_t expert_split(uint64_t pairs);

}  // namespace pelk
