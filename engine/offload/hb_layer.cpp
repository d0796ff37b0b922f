/*
 * Builds a mixture-of-experts layer whose experts are split into a 2-bit and a 3-bit group, and
 * decides where each group lives. build_block_experts checks the configuration and the pack, reads
 * the matrices and the experts, has place_hb_groups put each group on the device, and then uploads
 * the router, projections and lookup tables. split_places divides the device places between the
 * groups: a group that gets a place for each of its experts is uploaded whole, another is
 * registered in the store. The store's layers refer to device blocks owned by the BlockExperts, so
 * a stored group must leave the store when building fails.
 */
#include "offload/hb_layer.h"

#include <algorithm>

#include "offload/hb_host.h"
#include "offload/moe_hb.h"
#include "offload/moe_read.h"
#include "offload/store.h"
#include "offload/store_layer.h"
#include "weights/pack_layout.h"
#include "weights/read.h"

namespace pelk {

// The blocks have room for `places` experts while recording how many experts share them. The
// memory is zeroed and holds no expert until the store copies one in.
Result<DeviceBlocks, std::string> alloc_device_blocks(const HbLayout& layout, uint64_t experts, uint64_t places) {
  if (places < 1 || places > experts)
    return err("room for " + std::to_string(places) + " experts standing for " + std::to_string(experts));
  auto code = alloc_device_zeroed(places * layout.code_block);
  if (!code) return err(std::move(code).error());
  auto side = alloc_device_zeroed(places * layout.side_block);
  if (!side) return err(std::move(side).error());
  return DeviceBlocks{std::move(*code), std::move(*side), layout, experts, places};
}

// Here places equals experts, so each expert has a fixed place of its own.
Result<DeviceBlocks, std::string> upload_device_blocks(const HbBlocks& blocks) {
  auto code = upload_device(blocks.code.data(), blocks.code.size());
  if (!code) return err(std::move(code).error());
  auto side = upload_device(blocks.side.data(), blocks.side.size());
  if (!side) return err(std::move(side).error());
  return DeviceBlocks{std::move(*code), std::move(*side), blocks.layout, blocks.experts, blocks.experts};
}

// Only the buffers and the place count are cleared; the layout and the expert count stay readable.
void drop_device_blocks(DeviceBlocks& blocks) {
  blocks.code = DeviceBuffer();
  blocks.side = DeviceBuffer();
  blocks.places = 0;
}

// Shares the places in proportion to group size, rounded to nearest: 30 and 10 experts with 20
// places give (600 + 20) / 40 = 15 and (200 + 20) / 40 = 5. A group with experts gets at least one
// place, so two such groups with a single place yield {1, 1}, a sum above `places`.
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
    // A group is not taken below one place. For 100 and 2 experts with 4 places the shares start
    // at 4 and 1; the 3-bit group holds the larger part of its experts but has only one place, so
    // the 2-bit group gives one up and the result is {3, 1}.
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

// Asks whether the split would give some group a place for each of its experts. 100 and 1 experts
// with 4 places split into {3, 1}, which covers the second group. place_hb_groups uploads such a
// group from host bytes, so build_block_experts must then load them.
bool covers_a_group(std::pair<uint64_t, uint64_t> experts, uint64_t places) {
  const auto [k2, k3] = split_places(experts, places);
  return (experts.first > 0 && k2 >= experts.first) || (experts.second > 0 && k3 >= experts.second);
}

Layout layer_matrix_layout(std::string_view name, Layout save) {
  // Matched anywhere in the name, so it holds for a matrix of any expert in any layer.
  const bool expert = name.find(".mixer.experts.") != std::string_view::npos;
  // Matrices outside the experts do not take the i4 or hb layout and are read as i6 instead.
  if (!expert && (save == Layout::i4 || save == Layout::hb)) return Layout::i6;
  if (expert && name.ends_with(".down_proj")) {
    // An expert's down_proj takes the r form of the save's layout, so an i5 save reads it as i5r.
    // A save in hb has no such form here and falls through unchanged.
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
    // A group with no tensor in the checkpoint is left out without an error, which shifts the
    // positions of those after it. A caller that indexes the result must check its size first.
    if (!packed && !stored) continue;
    auto matrix = read_model_tensor(checkpoint, manifest, group, layer_matrix_layout(group.name, save));
    if (!matrix) return err(std::move(matrix).error());
    out.push_back(std::move(*matrix));
  }
  return out;
}

namespace {

// Returns expert numbers in ascending order, so an index into the result is the expert's position
// within its group.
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
    // One expert is charged for both of its blocks. The room may be smaller than the group; the
    // reader then fetches the other experts when they are needed.
    auto room = share_host_room(cell, host.experts, L.code_block + L.side_block);
    if (!room) return std::move(room).error();
    auto reader = std::make_shared<const HbExpertReader>(make_expert_reader(plan, group_ids(experts, g)));
    return make_hb_host_layer(cell, entry.store_key, host.experts, entry.blocks.places,
                              HbHostLayer{std::move(reader), hb_block_geometry(L), bases, *room});
  }
  // Without a read plan the group's bytes are all in host memory, and the store layer is made from
  // them directly.
  MatrixBytes bytes{host.code, host.side, L.code_block, L.side_block, bases};
  return make_store_layer(cell, entry.store_key, host.experts, entry.blocks.places, {bytes}, L);
}

void unregister_group(StoreCell& cell, uint64_t key) {
  auto store = cell.write();
  // The entry is emptied rather than erased, since erasing would shift the keys of later layers. A
  // key past the end is ignored.
  if (key < store->layers.size()) store->layers[key].reset();
}

}  // namespace

// `places` counts for both groups together. A null plan means the host blocks carry their bytes;
// with a plan, they give the layout and the count, and the bytes are read through it.
Result<std::array<GroupEntry, 2>, std::string> place_hb_groups(const HbLayerExperts& experts, StoreCell* store,
                                                               uint64_t places, uint64_t moe_ordinal,
                                                               std::shared_ptr<const HbReadPlan> plan) {
  const std::array<const std::optional<HbBlocks>*, 2> host{&experts.blocks2, &experts.blocks3};
  auto count = [&](int g) { return *host[g] ? (*host[g])->experts : 0; };
  const auto [k2, k3] = split_places({count(0), count(1)}, places);
  const std::array<uint64_t, 2> shares{k2, k3};
  std::array<GroupEntry, 2> entries;
  for (uint8_t g = 0; g < 2; ++g) {
    // A group without experts keeps its default entry.
    if (!*host[g]) continue;
    const HbBlocks& blocks = **host[g];
    GroupEntry& entry = entries[g];
    // Without a store there is nothing to swap experts through, so the group is uploaded whole
    // whatever `places` says.
    if (!store || shares[g] >= blocks.experts) {
      auto whole = upload_device_blocks(blocks);
      if (!whole) return err(std::move(whole).error());
      entry = {GroupMode::resident, 0, std::move(*whole)};
      continue;
    }
    Status e;
    if (auto placed = alloc_device_blocks(blocks.layout, blocks.experts, shares[g])) {
      entry.blocks = std::move(*placed);
      // The blocks and the key must be in the entry before register_group, which reads the device
      // addresses and the place count from it.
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
    // Set only after registration has succeeded, so the cleanup above does not unregister a first
    // group that never reached the store.
    entry.mode = GroupMode::stored;
  }
  return entries;
}

namespace {

// A power of two shares no bit with the number below it: 512 & 511 is 0, while 768 & 767 is 512.
// Zero would pass that test, so `lo` must be at least 1.
bool power_of_two_in(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

uint64_t tensor_bytes(const DeviceTensor& t) { return t.data.bytes + t.second.bytes + t.third.bytes; }

}  // namespace

uint64_t BlockExperts::gpu_bytes() const {
  uint64_t bytes = groups[0].blocks.bytes() + groups[1].blocks.bytes() + router.bytes + bias.bytes +
                   group_of.bytes + slot_of.bytes + signs.bytes;
  if (shared.kind != SharedKind::absent) bytes += tensor_bytes(shared.up) + tensor_bytes(shared.down);
  return bytes + tensor_bytes(fc1_latent_proj) + tensor_bytes(fc2_latent_proj);
}

std::vector<LinearShape> BlockExperts::linear_shapes() const {
  return latent_linear_shapes(fc1_latent_proj, fc2_latent_proj);
}

// Work that can fail without touching the store comes first: configuration, pack layout, router
// and matrices. Once place_hb_groups has succeeded, each error must return through `unregister`.
Result<BlockExperts, std::string> build_block_experts(uint64_t layer, const NemotronHConfig& c,
                                                      const Checkpoint& checkpoint, uint64_t places,
                                                      const SharedStore& store, SharedHbCell cell) {
  if (layer >= c.layer_kinds.size() || c.layer_kinds[layer] != NhLayerKind::moe)
    return err("layer " + std::to_string(layer) + " is not a mixture-of-experts layer");
  const uint64_t N = c.moe_intermediate_size, H = c.moe_latent_size;
  if (!power_of_two_in(H, 128, 1024) || N > 4096 || N % 8 != 0 || c.n_routed_experts > 1024)
    return err("experts of " + std::to_string(N) + " neurons over a latent of " + std::to_string(H) +
               ": the Zurezuzizud kernels take a latent that is a power of two from 128 to 1024, at most 4096 "
               "neurons in runs of 8, and 1,024 experts");
  PackLayoutRead pack = read_pack_layout(checkpoint.dir);
  if (pack.kind == PackLayoutRead::Kind::Error) return err(std::move(pack.error));
  if (pack.kind == PackLayoutRead::Kind::NoSave) return err(checkpoint.dir + ": not a pelk-v7 directory");
  if (pack.layout != Layout::hb)
    return err(checkpoint.dir + ": packed in the " + std::string(layout_name(pack.layout)) +
               " layout, where the Zurezuzizud level is asked");

  const std::string mixer = c.weight_prefix + "layers." + std::to_string(layer) + ".mixer";
  auto router = read_router(checkpoint, mixer);
  if (!router) return err(std::move(router).error());

  auto matrices = read_layer_matrices(nh_layer_pack_groups(c, layer), checkpoint, &pack.manifest, pack.layout);
  if (!matrices) return err(std::move(matrices).error());
  // The uploads below pick the matrices by position, so exactly four must have been found.
  if (matrices->size() != 4)
    return err("layer " + std::to_string(layer) + ": a mixture-of-experts layer has four matrices besides its experts");

  uint64_t ordinal = 0;
  // Counts the mixture-of-experts layers before this one: in the order moe, other, moe, layer 2
  // has ordinal 1. The store keys of its groups are made from this number.
  for (uint64_t i = 0; i < layer; ++i) ordinal += c.layer_kinds[i] == NhLayerKind::moe;

  std::optional<HbGrouping> grouping;
  bool limited = false;
  // The guard from read() is a temporary that ends with this statement, before register_group
  // takes the write guard of the same cell.
  if (store) limited = store->read()->host_limited;
  if (limited) {
    auto g = group_experts_by_bits(pack.manifest, c, layer);
    if (!g) return err(std::move(g).error());
    grouping = std::move(*g);
  }
  auto group_size = [&](int g) { return uint64_t(grouping->ids[g].size()); };
  std::shared_ptr<const HbReadPlan> plan;
  // A placeholder; both branches below assign the real result.
  Result<HbLayerExperts, std::string> experts = err(std::string());
  // All expert bytes are loaded when host memory is not limited or when a group will be uploaded
  // whole. Otherwise only the grouping is planned: 30 and 10 experts with 20 places get {15, 5},
  // which covers neither group.
  if (!grouping || covers_a_group({group_size(0), group_size(1)}, places)) {
    experts = load_hb_experts(checkpoint, pack.manifest, c, layer);
  } else {
    // A failure here leaves `plan` null and is returned by the common check after the branches.
    experts = plan_grouped_experts(checkpoint, c, layer, *grouping);
    if (experts) {
      auto reads = plan_host_reads(checkpoint, c, layer, experts->group);
      if (!reads) return err(std::move(reads).error());
      // A plan that is set makes register_group choose a host room over complete host copies.
      plan = std::move(*reads);
    }
  }
  if (!experts) return err(std::move(experts).error());

  auto groups = place_hb_groups(*experts, store.get(), places, ordinal, plan);
  if (!groups) return err(std::move(groups).error());
  BlockExperts b;
  b.groups = std::move(*groups);
  // From here on a failure drops the block, whose groups leave the store with it.
  auto unregister = [&](std::string e) -> Result<BlockExperts, std::string> {
    // Only stored groups have a store layer; for a resident one store_key was never assigned a
    // real key.
    for (const GroupEntry& g : b.groups)
      if (g.mode == GroupMode::stored) unregister_group(*store, g.store_key);
    return err(std::move(e));
  };

  b.shape = MoeShape{.activation = kRelu2,
                     .k = c.num_experts_per_tok,
                     .routed_scale = c.routed_scaling_factor,
                     .sigmoid_scores = 1,
                     .normalise = uint8_t(c.norm_topk_prob ? 1 : 0),
                     .experts = c.n_routed_experts,
                     .router_width = c.hidden_size,
                     .width = H,
                     .intermediate = N};
  // Checked only now, when the groups may already be registered, hence the return through
  // unregister.
  if (Status e = check_moe_shape(b.shape)) return unregister(std::move(*e));

  std::vector<PackedMatrix>& m = *matrices;  // fc1, fc2, shared up, shared down
  auto up = upload_host_tensor(std::move(m[2]));
  if (!up) return unregister(std::move(up).error());
  // The down matrix stays empty until its own upload succeeds a few lines below.
  b.shared = SharedExpert{SharedKind::plain, DeviceBuffer(), std::move(*up), DeviceTensor(),
                          c.moe_shared_expert_intermediate_size};
  auto down = upload_host_tensor(std::move(m[3]));
  if (!down) return unregister(std::move(down).error());
  b.shared.down = std::move(*down);
  auto router_buffer = upload_device(router->weight.data(), router->weight.size());
  if (!router_buffer) return unregister(std::move(router_buffer).error());
  b.router = std::move(*router_buffer);
  // upload_device takes a size in bytes, and each bias value has four.
  auto bias_buffer = upload_device(router->bias.data(), router->bias.size() * 4);
  if (!bias_buffer) return unregister(std::move(bias_buffer).error());
  b.bias = std::move(*bias_buffer);
  // Each source matrix is moved from, so m[0] and m[1] must not be read after this loop.
  for (auto [tensor, matrix] : {std::pair{&b.fc1_latent_proj, &m[0]}, {&b.fc2_latent_proj, &m[1]}}) {
    auto uploaded = upload_host_tensor(std::move(*matrix));
    if (!uploaded) return unregister(std::move(uploaded).error());
    *tensor = std::move(*uploaded);
  }
  std::vector<uint8_t> slot_bytes(experts->slot.size() * 2);
  for (size_t e = 0; e < experts->slot.size(); ++e) {
    // Slots are written as two bytes, low byte first, whatever the byte order of the host: slot
    // 300 becomes 44, 1.
    slot_bytes[2 * e] = uint8_t(experts->slot[e]);
    slot_bytes[2 * e + 1] = uint8_t(experts->slot[e] >> 8);
  }
  // The spans only borrow from `experts` and slot_bytes, which both outlive the loop.
  for (auto [buffer, bytes] : {std::pair{&b.group_of, std::span<const uint8_t>(experts->group)},
                               {&b.slot_of, std::span<const uint8_t>(slot_bytes)},
                               {&b.signs, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(
                                                                       experts->signs.data()),
                                                                   experts->signs.size())}}) {
    auto uploaded = upload_device(bytes.data(), bytes.size());
    if (!uploaded) return unregister(std::move(uploaded).error());
    *buffer = std::move(*uploaded);
  }
  // The host keeps its own copy of the group and slot tables beside the uploaded ones.
  b.host_group_of = experts->group;
  b.host_slot_of = experts->slot;
  // The block shares ownership of the store only if a group is served from it; a fully resident
  // block leaves b.store null.
  const bool served = b.groups[0].mode == GroupMode::stored || b.groups[1].mode == GroupMode::stored;
  if (served) b.store = store;
  // block_experts_forward stops with an internal fault when this is null, so a caller that means
  // to run the layer must pass a cell.
  b.cell = std::move(cell);
  return b;
}

}  // namespace pelk
