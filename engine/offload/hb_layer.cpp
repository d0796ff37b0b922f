#include "offload/hb_layer.h"

#include <algorithm>

#include "offload/hb_host.h"
#include "offload/moe_hb.h"
#include "offload/store.h"
#include "offload/store_layer.h"
#include "weights/read.h"

namespace pelk {

Result<DeviceBlocks, std::string> alloc_device_blocks(const HbLayout& layout, uint64_t experts, uint64_t places) {
  if (places < 1 || places > experts)
    return err("room for " + std::to_string(places) + " experts standing for " + std::to_string(experts));
  auto code = alloc_device_zeroed(places * layout.code_block);
  if (!code) return err(std::move(code).error());
  auto side = alloc_device_zeroed(places * layout.side_block);
  if (!side) return err(std::move(side).error());
  return DeviceBlocks{std::move(*code), std::move(*side), layout, experts, places};
}

Result<DeviceBlocks, std::string> upload_device_blocks(const HbBlocks& blocks) {
  auto code = upload_device(blocks.code.data(), blocks.code.size());
  if (!code) return err(std::move(code).error());
  auto side = upload_device(blocks.side.data(), blocks.side.size());
  if (!side) return err(std::move(side).error());
  return DeviceBlocks{std::move(*code), std::move(*side), blocks.layout, blocks.experts, blocks.experts};
}

void drop_device_blocks(DeviceBlocks& blocks) {
  blocks.code = DeviceBuffer();
  blocks.side = DeviceBuffer();
  blocks.places = 0;
}

std::pair<uint64_t, uint64_t> split_places(std::pair<uint64_t, uint64_t> experts, uint64_t places) {
  const auto [e2, e3] = experts;
  const uint64_t n = e2 + e3;
  if (n == 0) return {0, 0};
  const uint64_t m = std::min(places, n), h = n >> 1;
  auto share = [&](uint64_t e) { return e == 0 ? 0 : std::clamp((e * m + h) / n, uint64_t(1), e); };
  uint64_t k2 = share(e2), k3 = share(e3);
  while (k2 + k3 > m && (k2 >= 2 || k3 >= 2)) {
    // Take from the group holding the larger share of its experts; ties take from the 3-bit one.
    bool three = k2 * e3 <= k3 * e2;
    if ((three ? k3 : k2) < 2) three = !three;
    --(three ? k3 : k2);
  }
  while (k2 + k3 < m) {
    const bool three = k3 < e3 && (k2 >= e2 || k2 * e3 > k3 * e2);
    uint64_t& k = three ? k3 : k2;
    if (k >= (three ? e3 : e2)) break;
    ++k;
  }
  return {k2, k3};
}

bool covers_a_group(std::pair<uint64_t, uint64_t> experts, uint64_t places) {
  const auto [k2, k3] = split_places(experts, places);
  return (experts.first > 0 && k2 >= experts.first) || (experts.second > 0 && k3 >= experts.second);
}

Layout layer_matrix_layout(std::string_view name, Layout save) {
  const bool expert = name.find(".mixer.experts.") != std::string_view::npos;
  if (!expert && (save == Layout::i4 || save == Layout::hb)) return Layout::i6;
  if (expert && name.ends_with(".down_proj")) {
    if (save == Layout::i6) return Layout::i6r;
    if (save == Layout::i5) return Layout::i5r;
    if (save == Layout::i4) return Layout::i4r;
  }
  return save;
}

Result<std::vector<PackedMatrix>, std::string> read_layer_matrices(const std::vector<PackGroup>& tensors,
                                                                   const Checkpoint& checkpoint,
                                                                   const JsonValue* manifest, Layout save) {
  std::vector<PackedMatrix> out;
  for (const PackGroup& group : tensors) {
    const bool packed = !find_packed_tensors(checkpoint, group.members).empty();
    const bool stored = std::any_of(group.members.begin(), group.members.end(),
                                    [&](const GroupMember& m) { return find_tensor(checkpoint, m.name).has_value(); });
    if (!packed && !stored) continue;
    auto matrix = read_model_tensor(checkpoint, manifest, group, layer_matrix_layout(group.name, save));
    if (!matrix) return err(std::move(matrix).error());
    out.push_back(std::move(*matrix));
  }
  return out;
}

namespace {

std::vector<uint16_t> group_ids(const HbLayerExperts& experts, uint8_t group) {
  std::vector<uint16_t> ids;
  for (size_t e = 0; e < experts.group.size(); ++e)
    if (experts.group[e] == group) ids.push_back(uint16_t(e));
  return ids;
}

// Registers one group served through the store in `entry`'s places.
Status register_group(StoreCell& cell, const HbLayerExperts& experts, uint8_t g, const HbBlocks& host,
                      GroupEntry& entry, const std::shared_ptr<const HbReadPlan>& plan) {
  const HbLayout& L = host.layout;
  const std::array<CUdeviceptr, 2> bases{entry.blocks.code.ptr, entry.blocks.side.ptr};
  if (plan) {
    auto room = share_host_room(cell, host.experts, L.code_block + L.side_block);
    if (!room) return std::move(room).error();
    auto reader = std::make_shared<const HbExpertReader>(make_expert_reader(plan, group_ids(experts, g)));
    return make_hb_host_layer(cell, entry.store_key, host.experts, entry.blocks.places,
                              HbHostLayer{std::move(reader), hb_block_geometry(L), bases, *room});
  }
  MatrixBytes bytes{host.code, host.side, L.code_block, L.side_block, bases};
  return make_store_layer(cell, entry.store_key, host.experts, entry.blocks.places, {bytes}, L);
}

void unregister_group(StoreCell& cell, uint64_t key) {
  auto store = cell.write();
  if (key < store->layers.size()) store->layers[key].reset();
}

}  // namespace

Result<std::array<GroupEntry, 2>, std::string> place_hb_groups(const HbLayerExperts& experts, StoreCell* store,
                                                               uint64_t places, uint64_t moe_ordinal,
                                                               std::shared_ptr<const HbReadPlan> plan) {
  const std::array<const std::optional<HbBlocks>*, 2> host{&experts.blocks2, &experts.blocks3};
  auto count = [&](int g) { return *host[g] ? (*host[g])->experts : 0; };
  const auto [k2, k3] = split_places({count(0), count(1)}, places);
  const std::array<uint64_t, 2> shares{k2, k3};
  std::array<GroupEntry, 2> entries;
  for (uint8_t g = 0; g < 2; ++g) {
    if (!*host[g]) continue;
    const HbBlocks& blocks = **host[g];
    GroupEntry& entry = entries[g];
    if (!store || shares[g] >= blocks.experts) {
      auto whole = upload_device_blocks(blocks);
      if (!whole) return err(std::move(whole).error());
      entry = {GroupMode::resident, 0, std::move(*whole)};
      continue;
    }
    Status e;
    if (auto placed = alloc_device_blocks(blocks.layout, blocks.experts, shares[g])) {
      entry.blocks = std::move(*placed);
      entry.store_key = hb_store_key(g, moe_ordinal);
      e = register_group(*store, experts, g, blocks, entry, plan);
    } else {
      e = std::move(placed).error();
    }
    if (e) {
      // The 2-bit group's store layer names places that go with this return.
      if (entries[0].mode == GroupMode::stored) unregister_group(*store, entries[0].store_key);
      return err(std::move(*e));
    }
    entry.mode = GroupMode::stored;
  }
  return entries;
}

}  // namespace pelk
