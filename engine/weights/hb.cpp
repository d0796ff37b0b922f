/*
 * Gathers the routed experts of one Nemotron-H layer into flat host buffers and works out where
 * each part lies in them. load_hb_experts reads an up and a down matrix per expert, sorts the
 * pairs by bit width into two groups, and has hb_matrix_layout and read_hb_blocks turn each group
 * into a code and a side buffer. One layout serves a whole group, so an expert is found by
 * multiplying its slot by the block sizes. The rotation signs are read last, and a failure at any
 * step gives up the whole layer.
 */
#include "weights/hb.h"

#include <cstring>

#include "base/error.h"
#include "packer/fp8.h"
#include "packer/save_old.h"
#include "weights/threads.h"

namespace pelk {

namespace {

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
uint64_t pad16(uint64_t n) { return (n + 15) / 16 * 16; }

}  // namespace

// The shifts lose nothing for the multiples of 32 columns that hb_matrix_layout admits. For 64
// rows of 32 values at 3 bits, the codes take 64 x 12 = 768 bytes, the scales 64 x 2 = 128 and the
// table 64 << 4 = 1024.
HbPartBytes hb_part_bytes(uint32_t bits, uint64_t rows, uint64_t cols) {
  return {rows * ((bits * cols) >> 3), rows * (cols >> 4), rows << (bits + 1)};
}

Result<HbLayout, std::string> hb_matrix_layout(uint32_t bits, uint64_t rows, uint64_t cols) {
  // Bounds that keep every size below in 64 bits.
  if ((bits != 2 && bits != 3) || rows == 0 || cols == 0 || cols % 32 != 0 || rows > (uint64_t(1) << 31) ||
      cols > (uint64_t(1) << 31))
    return err("an expert of " + std::to_string(rows) + " neuron rows of " + std::to_string(cols) + " values at " +
               std::to_string(bits) + " bits: 2 or 3 bits and rows in runs of 32 are wanted");
  const HbPartBytes part = hb_part_bytes(bits, rows, cols);
  const uint64_t C = pad16(part.codes), S = pad16(part.scales), T = pad16(part.table);
  // The values follow the member order of HbLayout. Parts of 768, 128 and 1024 bytes give a code
  // block of 1536 and a side block of 2304, with the down scales at 1152 and the down table at
  // 1280.
  return HbLayout{rows, cols, 2 * C, 2 * (S + T), C, S, S + T, 2 * S + T, bits};
}

Result<HbBlocks, std::string> read_hb_blocks(const HbLayout& layout, const std::vector<std::pair<HbMatrix, HbMatrix>>& pairs,
                                             uint64_t experts) {
  if (pairs.size() != experts) internal_fault("an expert of the group");
  HbBlocks b;
  b.layout = layout;
  b.experts = experts;
  // The copies below write only the unrounded sizes, so the padding is zero because the buffers
  // start as zeros.
  b.code.assign(experts * layout.code_block, 0);
  b.side.assign(experts * layout.side_block, 0);
  const HbPartBytes want = hb_part_bytes(layout.bits, layout.rows, layout.cols);
  for (uint64_t i = 0; i < experts; ++i) {
    const HbMatrix* halves[2] = {&pairs[i].first, &pairs[i].second};
    // Byte sizes are compared as well as shapes, because each copy below uses the vector's own
    // size and a longer one would run into the next part.
    for (const HbMatrix* m : halves)
      if (m->rows != layout.rows || m->cols != layout.cols || m->bits != layout.bits || m->codes.size() != want.codes ||
          m->scales.size() != want.scales || m->table.size() != want.table)
        return err("a matrix of " + std::to_string(m->rows) + " x " + std::to_string(m->cols) + " at " +
                   std::to_string(m->bits) + " bits, where the group's experts are " + std::to_string(layout.rows) +
                   " x " + std::to_string(layout.cols) + " at " + std::to_string(layout.bits));
    uint8_t* code = b.code.data() + i * layout.code_block;
    uint8_t* side = b.side.data() + i * layout.side_block;
    const HbMatrix& up = pairs[i].first;
    const HbMatrix& down = pairs[i].second;
    std::memcpy(code, up.codes.data(), up.codes.size());
    std::memcpy(code + layout.codes, down.codes.data(), down.codes.size());
    std::memcpy(side, up.scales.data(), up.scales.size());
    std::memcpy(side + layout.scales, up.table.data(), up.table.size());
    std::memcpy(side + layout.down_scales, down.scales.data(), down.scales.size());
    std::memcpy(side + layout.down_table, down.table.data(), down.table.size());
  }
  return b;
}

std::string hb_widths_differ(const std::string& experts_name, uint64_t expert, uint32_t up_bits, uint32_t down_bits) {
  return experts_name + "." + std::to_string(expert) + ": its up matrix is " + std::to_string(up_bits) +
         " bits and its down matrix " + std::to_string(down_bits);
}

std::string hb_experts_name(const NemotronHConfig& c, uint64_t layer) {
  return c.weight_prefix + "layers." + std::to_string(layer) + ".mixer.experts";
}

// Reads the layer's rotation signs, one per latent channel, and not an expert's matrix. Bytes 0x01
// and 0xFF become +1 and -1 as int8_t; any other byte is an error.
Result<std::vector<int8_t>, std::string> read_hb_expert_tensor(const Checkpoint& checkpoint, const NemotronHConfig& c,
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
  const std::string prefix = hb_experts_name(c, layer);
  using Pair = std::pair<HbMatrix, HbMatrix>;
  // Loads one expert and touches no shared result, which matters if jobs run side by side. Both
  // matrices are requested with the same row and column counts, so one layout fits both halves.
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
  // Needs the experts one at a time in ascending order, since the appends make entry e of `group`
  // and `slot` belong to expert e. Widths 3, 2, 3 give groups 1, 0, 1 and slots 0, 0, 1.
  std::function<std::optional<std::string>(uint64_t, Pair&)> consume = [&](uint64_t e, Pair& p) -> std::optional<std::string> {
    if (p.first.bits != p.second.bits)
      return hb_widths_differ(prefix, e, p.first.bits, p.second.bits);
    // Any width other than 3 lands in group 0, where read_hb_blocks refuses it unless it is 2.
    const int g = p.first.bits == 3 ? 1 : 0;
    out.group.push_back(uint8_t(g));
    out.slot.push_back(uint16_t(groups[g].size()));
    groups[g].push_back(std::move(p));
    return std::nullopt;
  };
  if (auto e = run_ordered<Pair>(c.n_routed_experts, loader_threads(), job, consume)) return err(std::move(*e));
  for (int g = 0; g < 2; ++g) {
    // A width that no expert uses leaves its optional empty.
    if (groups[g].empty()) continue;
    const uint32_t bits = g == 1 ? 3 : 2;
    auto layout = hb_matrix_layout(bits, c.moe_intermediate_size, c.moe_latent_size);
    if (!layout) return err(std::move(layout.error()));
    auto blocks = read_hb_blocks(*layout, groups[g], groups[g].size());
    if (!blocks) return err(std::move(blocks.error()));
    (g == 1 ? out.blocks3 : out.blocks2) = std::move(*blocks);
  }
  auto signs = read_hb_expert_tensor(checkpoint, c, layer);
  if (!signs) return err(std::move(signs.error()));
  out.signs = std::move(*signs);
  return out;
}

}  // namespace pelk
