// Zurezuzizud host halves: the share of the host-memory budget a layer's experts may keep, one bit
// group built as a store layer whose host room holds part of its experts and reads the others
// from the packed directory, pinned copies of host bytes, and the host products' view of one
// expert's two matrices.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cpu/cpu_experts.h"
#include "offload/moe_hb.h"
#include "offload/store.h"

namespace pelk {

// How many of a layer's experts of `expert_bytes` each may stay in host memory; the share is
// handed out of the store's budget.
Result<uint64_t, std::string> share_host_room(StoreCell& cell, uint64_t experts, uint64_t expert_bytes);

struct HbHostLayer {
  std::shared_ptr<const HbExpertReader> reader;
  HbGeometry geometry;
  std::array<CUdeviceptr, 2> device_bases{};
  uint64_t room = 0;
};
// The geometry of a group's expert blocks.
HbGeometry hb_block_geometry(const HbLayout& layout);

Status make_hb_host_layer(StoreCell& cell, uint64_t layer, uint64_t experts, uint64_t places, HbHostLayer description);

// Pinned memory of room x stride bytes.
Result<HostMemory, std::string> pin_room_memory(uint64_t room, uint64_t stride);
// A pinned copy of host bytes.
Result<HostMemory, std::string> pin_host_copy(std::span<const uint8_t> bytes);

// One host pair of an offloaded Zurezuzizud step: its group and its pair index.
struct HostPair {
  uint8_t group = 0;
  uint64_t pair = 0;
  bool operator==(const HostPair&) const = default;
};

// The two matrices of a host pair's expert, from its group's host half (or room slot).
Result<HbExpert, std::string> next_hb_pair(const ExpertStore& store, const HostPair& pair,
                                           const std::array<std::optional<uint64_t>, 2>& group_layers,
                                           const std::array<std::vector<int32_t>, 2>& pair_indices);

}  // namespace pelk
