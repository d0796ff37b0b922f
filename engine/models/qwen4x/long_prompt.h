// The memory of a prompt taken layer by layer: its buffers for a part of the prompt, the estimate
// of what the road needs on the device, the expert caches' places given back when the GPU lacks
// the room (the MTP layer's first, then from the last layer backwards), and everything handed back
// when the road ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/qwen4x/engine.h"

namespace pelk {

// The layers whose expert caches gave their places back, in the order they did; the number of
// layers stands for the MTP layer.
using ReclaimedLayers = std::vector<uint64_t>;

// A fixed reserve of the estimate, and the margin a reclaim aims above it.
inline constexpr uint64_t kQxLongPromptReserve = 479600640;
inline constexpr uint64_t kQxReclaimMargin = uint64_t{64} << 20;

// The bytes a prompt taken layer by layer over n rows needs free: the widened pass (when there is
// one), the delta rule's workspace, the experts' long-prompt buffers and the per-row parts.
uint64_t qx_long_prompt_need(const Qwen4xConfig& c, uint64_t chunk_rows, uint64_t positions, uint64_t workspace,
                             uint64_t n);

// Makes the long-prompt buffers for n rows, first taking places from the expert caches when the
// free memory is short of the estimate; answers the layers that gave theirs back. A failed
// allocation releases the parts made and takes every place back.
Result<ReclaimedLayers, std::string> make_long_prompt_buffers(Qwen4xEngine& e, uint64_t n);

// Gives places back until 64 MiB above `need` is free: "{need} bytes for a long prompt's buffers:
// not free with every layer's places given back" when that is not enough. On any error every
// place given back is taken back first, so no layer is left without its places.
Result<ReclaimedLayers, std::string> reclaim_cache_places(Qwen4xEngine& e, uint64_t need);

// The end of the road: the long-prompt buffers and the delta rule's workspace released, the
// experts' long-prompt parts released, every listed layer's places taken back (also after a
// failing step), then the planned experts fetched and the copies settled. The first error.
Status release_long_prompt_buffers(Qwen4xEngine& e, const ReclaimedLayers& reclaimed);

}  // namespace pelk
