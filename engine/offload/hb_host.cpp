/*
 * Keeps the packed experts of one bit group in pinned host memory and finds them again for
 * products on the host. share_host_room first grants a number of slots out of the store's budget,
 * and make_hb_host_layer then pins that many, fills them through the reader and hands them to the
 * store as one layer. Later, next_hb_pair goes from a routed pair to its expert, to that expert's
 * slot and to the two matrices inside it. Filling and lookup must agree on the slot layout: memory
 * 0 holds codes, memory 1 holds scales and tables, and HbGeometry gives the strides and offsets.
 */
#include "offload/hb_host.h"

#include <algorithm>
#include <cstring>

#include "offload/moe.h"

namespace pelk {

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Result<HostMemory, std::string> pin_bytes(uint64_t bytes) {
  auto pinned = alloc_pinned(bytes);
  if (!pinned)
    return err(std::to_string(bytes >> 20) + " MiB of the computer's memory cannot be pinned for the experts: " +
               replace_all(std::move(pinned).error(), "out of memory", "no memory left"));
  HostMemory m;
  m.kind = HostMemory::pinned;
  // ptr is a read-only view of the memory that m.owned keeps, so it is taken before pinned is
  // moved from.
  m.ptr = static_cast<const uint8_t*>(pinned->ptr);
  m.bytes = bytes;
  m.owned = std::move(*pinned);
  return m;
}

}  // namespace

// One write guard covers both reading the budget and charging it, so two layers cannot be granted
// the same bytes. Without a host limit all experts are granted and nothing is charged.
Result<uint64_t, std::string> share_host_room(StoreCell& cell, uint64_t experts, uint64_t expert_bytes) {
  auto store = cell.write();
  if (!store->host_limited) return experts;
  if (experts == 0) internal_fault("a layer of experts");
  // The product is formed in 128 bits because experts times a budget in bytes may not fit in 64.
  const unsigned __int128 product = (unsigned __int128)experts * store->host_budget;
  // The layer's share is in proportion to the budget: 64 experts, a budget of 1000 and 4000 bytes
  // of experts in total give 64 * 1000 / 4000 = 16.
  uint64_t share = uint64_t(product / std::max<uint64_t>(store->total_expert_bytes, 1));
  share = share == 0 ? 1 : std::min(share, experts);
  // Tested first because the unsigned subtraction would wrap once more than the budget is handed
  // out.
  const uint64_t left = store->host_budget > store->host_bytes_handed_out
                            ? store->host_budget - store->host_bytes_handed_out
                            : 0;
  const uint64_t fit = left / std::max<uint64_t>(expert_bytes, 1);
  // With 300 bytes left and 20 bytes an expert, 15 fit, so a share of 16 becomes 15 and 300 bytes
  // are charged. A share is at least one, but the room can still be zero when not even one expert
  // fits.
  const uint64_t room = std::min(fit, share);
  if (room == 0)
    return err(std::to_string(store->host_budget >> 20) + " MiB of the computer's memory for the experts are spent: a group of " +
               std::to_string(experts) + " experts of " + std::to_string(expert_bytes) + " bytes has none left");
  store->host_bytes_handed_out += expert_bytes * room;
  return room;
}

// The values are given by position, so their order must follow HbGeometry's members.
HbGeometry hb_block_geometry(const HbLayout& l) {
  return {l.rows, l.cols, l.code_block, l.side_block, l.codes, l.scales, l.down_scales, l.down_table, l.bits};
}

Result<HostMemory, std::string> pin_room_memory(uint64_t room, uint64_t stride) { return pin_bytes(room * stride); }

Result<HostMemory, std::string> pin_host_copy(std::span<const uint8_t> bytes) {
  auto m = pin_bytes(bytes.size());
  if (!m) return m;
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(m->owned.ptr, bytes.data(), bytes.size());
  return m;
}

Status make_hb_host_layer(StoreCell& cell, uint64_t layer, uint64_t experts, uint64_t places, HbHostLayer d) {
  // Device places and host room are separate limits; each must lie between one and the number of
  // experts.
  if (places == 0 || places > experts || d.room == 0 || d.room > experts)
    return "a cache of " + std::to_string(places) + " places and room in the computer's memory for " +
           std::to_string(d.room) + " experts, for " + std::to_string(experts) + " experts";
  const HbGeometry& g = d.geometry;
  auto data = pin_room_memory(d.room, g.data_stride);
  if (!data) return std::move(data).error();
  auto side = pin_room_memory(d.room, g.side_stride);
  if (!side) return std::move(side).error();
  // The lambda owns a share of the reader and a copy of the geometry, so it stays usable after d
  // is gone.
  auto reader = std::make_shared<const ExpertReader>(
      [hb = d.reader, g](uint16_t expert, uint8_t* code, uint8_t* sides) -> Status {
        return hb->read(expert, {code, g.data_stride}, {sides, g.side_stride});
      });
  HostRoom room = new_host_room(experts, d.room, reader);
  std::vector<uint16_t> first(d.room);
  // The room starts with the group's lowest expert numbers, so a room of 3 begins with experts 0,
  // 1 and 2. place_experts chooses their slots, and the reads follow its copies.
  for (uint64_t i = 0; i < d.room; ++i) first[i] = uint16_t(i);
  auto placed = place_experts(room.table, first);
  if (!placed) return std::move(placed).error();
  std::vector<RoomRead> reads;
  for (const PlaceCopy& c : placed->copies) reads.push_back({c.expert, c.place});
  RoomDestinations to{const_cast<uint8_t*>(data->ptr), const_cast<uint8_t*>(side->ptr), g.data_stride, g.side_stride};
  // The slots are filled before the layer enters the store, so its table never names a slot that
  // has not been read.
  if (Status e = read_room_experts(reader, reads, to)) return e;
  MatrixPart part;
  part.memory = {std::move(*data), std::move(*side)};
  part.slot_bytes = {g.data_stride, g.side_stride};
  part.device_base = d.device_bases;
  HostHalf half;
  half.last_host_use.assign(experts, 0);
  // next_hb_pair accepts only a host half of this kind.
  half.kind = 1;
  half.width = g.cols;
  half.rows = g.rows;
  half.columns = g.cols;
  half.bits = g.bits;
  half.hb = g;
  std::vector<MatrixPart> parts;
  parts.push_back(std::move(part));
  return make_expert_store(cell, layer, experts, places, std::move(parts), std::move(half), std::move(room));
}

Result<HbExpert, std::string> next_hb_pair(const ExpertStore& store, const HostPair& pair,
                                           const std::array<std::optional<uint64_t>, 2>& group_layers,
                                           const std::array<std::vector<int32_t>, 2>& pair_indices) {
  if (pair.group > 1 || !group_layers[pair.group]) internal_fault("a group in the store");
  const uint64_t layer = *group_layers[pair.group];
  if (layer >= store.layers.size() || !store.layers[layer]) internal_fault("a layer");
  const LayerState& state = *store.layers[layer];
  const std::vector<int32_t>& indices = pair_indices[pair.group];
  if (pair.pair >= indices.size() || indices[pair.pair] < 0) internal_fault("a pair of the group");
  uint64_t e = uint64_t(indices[pair.pair]);
  if (!state.host_half || state.host_half->kind != 1) return err(std::string("a layer without a Zurezuzizud host half"));
  // From here on e is a slot, not an expert number. In slot 5 with a data stride of 4096, the
  // codes begin at byte 20480.
  auto slot = host_index(state, e);
  if (!slot) return err(std::move(slot).error());
  e = *slot;
  if (state.parts.empty()) internal_fault("a matrix part");
  const MatrixPart& part = state.parts[0];
  const HbGeometry& g = state.host_half->hb;
  const HbPartBytes b = hb_part_bytes(g.bits, g.rows, g.cols);
  const uint8_t* data = part.memory[0].ptr + e * g.data_stride;
  const uint8_t* side = part.memory[1].ptr + e * g.side_stride;
  // Checks that the up codes end before the down codes begin, that the parts reached by an offset
  // end within their stride, and that the whole slot lies within both pinned memories.
  const bool inside = g.down_codes + b.codes <= g.data_stride && b.codes <= g.down_codes &&
                      g.up_table + b.table <= g.side_stride && g.down_scales + b.scales <= g.side_stride &&
                      g.down_table + b.table <= g.side_stride &&
                      (e + 1) * g.data_stride <= part.memory[0].bytes && (e + 1) * g.side_stride <= part.memory[1].bytes;
  if (!inside) internal_fault("an expert's parts inside its stride");
  // The up matrix starts at the front of each block, the down matrix at the stored offsets. The
  // views point into the store's memory; no bytes are copied to make them.
  HbView up{{data, b.codes}, {side, b.scales}, {side + g.up_table, b.table}, g.rows, g.cols, g.bits};
  HbView down{{data + g.down_codes, b.codes}, {side + g.down_scales, b.scales}, {side + g.down_table, b.table},
              g.rows, g.cols, g.bits};
  return pair_hb_halves(up, down);
}

}  // namespace pelk
