#include "weights/hb.h"

#include <cstring>

#include "packer/fp8.h"
#include "packer/save_old.h"
#include "weights/threads.h"

namespace pelk {

Result<HbHostBlocks, std::string> read_hb_blocks(const HbMatrixLayout& layout, uint32_t bits, uint64_t rows,
                                                 uint64_t values, const std::vector<std::pair<HbMatrix, HbMatrix>>& pairs) {
  HbHostBlocks b;
  b.layout = layout;
  b.bits = bits;
  b.rows = rows;
  b.values = values;
  b.experts = pairs.size();
  b.codes.assign(2 * pairs.size() * layout.codes, 0);
  b.scales.assign(2 * pairs.size() * layout.scales, 0);
  b.tables.assign(2 * pairs.size() * layout.tables, 0);
  for (size_t s = 0; s < pairs.size(); ++s) {
    const HbMatrix* halves[2] = {&pairs[s].first, &pairs[s].second};
    for (int h = 0; h < 2; ++h) {
      const HbMatrix& m = *halves[h];
      if (m.rows != rows || m.cols != values || m.bits != bits || m.codes.size() > layout.codes ||
          m.scales.size() > layout.scales || m.table.size() > layout.tables)
        return err("a matrix of " + std::to_string(m.rows) + " x " + std::to_string(m.cols) + " at " +
                   std::to_string(m.bits) + " bits, where the group's experts are " + std::to_string(rows) + " x " +
                   std::to_string(values) + " at " + std::to_string(bits));
      const size_t at = 2 * s + h;
      std::memcpy(b.codes.data() + at * layout.codes, m.codes.data(), m.codes.size());
      std::memcpy(b.scales.data() + at * layout.scales, m.scales.data(), m.scales.size());
      std::memcpy(b.tables.data() + at * layout.tables, m.table.data(), m.table.size());
    }
  }
  return b;
}

Result<std::vector<int8_t>, std::string> read_rot_signs(const Checkpoint& checkpoint, const NemotronHConfig& c,
                                                        uint64_t layer) {
  const std::string name = c.weight_prefix + "layers." + std::to_string(layer) + ".mixer.pelk_rot_signs";
  auto found = find_tensor(checkpoint, name);
  if (!found) return err(checkpoint.dir + ": no tensor " + name + ": the directory is not a Zurezuzizud one");
  const SafetensorsTensor& t = *found->tensor;
  if (t.dtype != "I8" || t.shape != std::vector<uint64_t>{c.moe_latent_size})
    return err(name + " is " + t.dtype + " " + shape_list_text(t.shape) + ", where I8 [" +
               std::to_string(c.moe_latent_size) + "] is wanted");
  auto bytes = read_tensor_bytes(checkpoint, name);
  if (!bytes) return err(bytes.error().text());
  std::vector<int8_t> signs;
  for (uint8_t b : *bytes) {
    if (b != 0x01 && b != 0xFF) return err(name + ": a sign that is neither +1 nor -1");
    signs.push_back(int8_t(b));
  }
  return signs;
}

Result<HbLayerExperts, std::string> load_hb_experts(const Checkpoint& checkpoint, const JsonValue& manifest,
                                                    const NemotronHConfig& c, uint64_t layer) {
  const std::string prefix = c.weight_prefix + "layers." + std::to_string(layer) + ".mixer.experts";
  using Pair = std::pair<HbMatrix, HbMatrix>;
  std::function<Result<Pair, std::string>(uint64_t)> job = [&](uint64_t e) -> Result<Pair, std::string> {
    const std::string base = prefix + "." + std::to_string(e);
    auto up = read_hb_pack(checkpoint, manifest, base + ".up_proj", c.moe_intermediate_size, c.moe_latent_size, false);
    if (!up) return err(std::move(up.error()));
    auto down = read_hb_pack(checkpoint, manifest, base + ".down_proj", c.moe_intermediate_size, c.moe_latent_size, true);
    if (!down) return err(std::move(down.error()));
    return Pair{std::move(*up), std::move(*down)};
  };
  HbLayerExperts out;
  std::vector<Pair> groups[2];
  std::function<std::optional<std::string>(uint64_t, Pair&)> consume = [&](uint64_t e, Pair& p) -> std::optional<std::string> {
    if (p.first.bits != p.second.bits)
      return prefix + "." + std::to_string(e) + ": its up matrix is " + std::to_string(p.first.bits) +
             " bits and its down matrix " + std::to_string(p.second.bits);
    const int g = p.first.bits == 3 ? 1 : 0;
    out.bit_choice.push_back(uint8_t(g));
    out.group_slot.push_back(uint16_t(groups[g].size()));
    groups[g].push_back(std::move(p));
    return std::nullopt;
  };
  if (auto e = run_ordered<Pair>(c.n_routed_experts, loader_threads(), job, consume)) return err(std::move(*e));
  for (int g = 0; g < 2; ++g) {
    if (groups[g].empty()) continue;
    const uint32_t bits = g == 1 ? 3 : 2;
    auto layout = hb_matrix_layout(bits, c.moe_intermediate_size, c.moe_latent_size);
    if (!layout) return err(std::move(layout.error()));
    auto blocks = read_hb_blocks(*layout, bits, c.moe_intermediate_size, c.moe_latent_size, groups[g]);
    if (!blocks) return err(std::move(blocks.error()));
    (g == 1 ? out.blocks3 : out.blocks2) = std::move(*blocks);
  }
  auto signs = read_rot_signs(checkpoint, c, layer);
  if (!signs) return err(std::move(signs.error()));
  out.signs = std::move(*signs);
  return out;
}

}  // namespace pelk
