// The GPU side of a Zurezuzizud experts layer: each bit group's expert blocks in two buffers of
// fixed-size places, how a layer's GPU places are split between its two groups, and the layer's
// other matrices read in the layouts its products take.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/checkpoint.h"
#include "packer/json.h"
#include "packer/pack.h"
#include "packer/weights_config.h"
#include "weights/hb.h"
#include "weights/inventory.h"

namespace pelk {

// One bit group on the GPU: place p holds an expert's code block at p x code_block and its side
// block at p x side_block.
struct DeviceBlocks {
  DeviceBuffer code;
  DeviceBuffer side;
  HbLayout layout;
  uint64_t experts = 0;
  uint64_t places = 0;  // equal to experts when the group is resident
  uint64_t bytes() const { return code.bytes + side.bytes; }
};

// `places` zeroed places for a group of `experts`; "room for {} experts standing for {}" unless
// 1 <= places <= experts.
Result<DeviceBlocks, std::string> alloc_device_blocks(const HbLayout& layout, uint64_t experts, uint64_t places);
// Every expert of the group, each in its own place.
Result<DeviceBlocks, std::string> upload_device_blocks(const HbBlocks& blocks);
void drop_device_blocks(DeviceBlocks& blocks);

enum class GroupMode : uint8_t { resident = 0, stored = 1, absent = 2 };

// One bit group of a layer, 2-bit first.
struct GroupEntry {
  GroupMode mode = GroupMode::absent;
  uint64_t store_key = 0;  // meaningful when stored
  DeviceBlocks blocks;
};

// The store key of a layer's group: each experts layer takes two keys, by its ordinal among the
// experts layers.
inline uint64_t hb_store_key(uint32_t group, uint64_t moe_ordinal) { return group + 2 * moe_ordinal; }

// The GPU places of each group, (2-bit, 3-bit), for groups of (E2, E3) experts sharing `places`
// in proportion; a group with experts always gets one.
std::pair<uint64_t, uint64_t> split_places(std::pair<uint64_t, uint64_t> experts, uint64_t places);
// Whether the split leaves some group with a place for each of its experts.
bool covers_a_group(std::pair<uint64_t, uint64_t> experts, uint64_t places);

// The layout a layer's matrix is read at from a save of `save` layout: the experts' down
// matrices of the block layouts in their row forms, the other matrices of 4-bit and Zurezuzizud
// saves at 6 bits.
Layout layer_matrix_layout(std::string_view name, Layout save);
// The matrices in order, each at its layout; a matrix the checkpoint lacks is skipped and the
// first error ends the step.
Result<std::vector<PackedMatrix>, std::string> read_layer_matrices(const std::vector<PackGroup>& tensors,
                                                                   const Checkpoint& checkpoint,
                                                                   const JsonValue* manifest, Layout save);

}  // namespace pelk

namespace pelk {

class StoreCell;
struct HbReadPlan;

// Where a layer's groups live: with no store, or with places for all its experts, a group is
// uploaded whole; otherwise it gets its share of the places and is registered in the store under
// its key, its experts' bytes kept in host memory or, with a read plan, read on demand into a host
// room. The first failure unregisters what was registered and releases what was made.
Result<std::array<GroupEntry, 2>, std::string> place_hb_groups(const HbLayerExperts& experts, StoreCell* store,
                                                               uint64_t places, uint64_t moe_ordinal,
                                                               std::shared_ptr<const HbReadPlan> plan);

}  // namespace pelk

#include "offload/hb_scratch.h"
#include "offload/moe.h"
#include "offload/store.h"

namespace pelk {

// A Zurezuzizud experts layer: its two bit groups, the router, the latent projections, the shared
// expert and the per-expert tables its steps read on the GPU.
struct BlockExperts final : MoeBlock {
  std::array<GroupEntry, 2> groups;
  MoeShape shape;
  SharedExpert shared;
  DeviceTensor fc1_latent_proj;
  DeviceTensor fc2_latent_proj;
  DeviceBuffer router;      // E x hidden bf16
  DeviceBuffer bias;        // E float32
  DeviceBuffer group_of;    // one byte an expert: 0 two bits, 1 three bits
  DeviceBuffer slot_of;     // u16 an expert: its place in its group's list
  DeviceBuffer signs;       // one signed byte a latent value
  std::vector<uint8_t> host_group_of;
  std::vector<uint16_t> host_slot_of;
  SharedHbCell cell;
  SharedStore store;        // kept only when some group is served through it

  Status forward(MoeEngine& engine, CUdeviceptr x, uint64_t rows, CUdeviceptr y) override;  // offload/forwards
  bool is_resident() const override { return store == nullptr; }
  uint64_t gpu_bytes() const override;
  std::vector<LinearShape> linear_shapes() const override;
};

// One experts layer of a Zurezuzizud save: every group resident without a store or with places for
// all its experts; otherwise served from its share of `places` through the store, its experts read
// on demand into host rooms when the store's host budget is limited and no group is covered.
Result<BlockExperts, std::string> build_block_experts(uint64_t layer, const NemotronHConfig& config,
                                                      const Checkpoint& checkpoint, uint64_t places,
                                                      const SharedStore& store, SharedHbCell cell);

}  // namespace pelk
