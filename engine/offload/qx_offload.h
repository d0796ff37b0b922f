// The store side of a qwen4x experts layer in a graph-replayed decode: whether its step takes the
// host-pairs thread, the pinned staging buffers grown once for the largest host share, the fused
// front that routes the tokens straight into those buffers, the experts step that waits for the
// front's word instead of reading the selection back, and the drain of every layer's copies.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "offload/qx_scratch.h"

namespace pelk {

bool uses_host_pairs_thread(const Qwen4xExperts& layer);
Status size_host_buffers(Qwen4xExperts& layer, QxEngineShare& engine);
// `input`: the device array of the layer's input rows.
Status launch_fused_front(Qwen4xExperts& layer, QxEngineShare& engine, CUdeviceptr input, uint64_t tokens);
Status run_graph_experts(Qwen4xExperts& layer, QxEngineShare& engine, uint64_t tokens);
Status drain_layer_copies(Qwen4xExperts& layer);

// The longest the graph step spins on the front's word before it synchronises the stream.
inline constexpr uint64_t kFrontWaitMs = 20;

}  // namespace pelk
