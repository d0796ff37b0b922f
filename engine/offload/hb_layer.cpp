#include "offload/hb_layer.h"

#include <algorithm>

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

}  // namespace pelk
