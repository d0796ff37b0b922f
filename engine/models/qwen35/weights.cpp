/*
 * Builds the engine's weights record on the device from a model directory. The loader reads the
 * config, checks the checkpoint's tensors against it and settles the layout, then fills two maps:
 * packed matrices by group name and small tensors by tensor name. The layer loop moves buffers out
 * of both maps into the layer records, so each buffer has one owner and a name can be taken once.
 * A b/a matrix that is not packed skips both maps and is read, joined and uploaded inside that
 * loop. The order of a layer's item list becomes the order of its matrices, so the two must change
 * together.
 */
#include "models/qwen35/weights.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "packer/bf16.h"
#include "weights/dense.h"
#include "weights/layout_plan.h"
#include "weights/pack_layout.h"
#include "weights/read.h"
#include "weights/upload_pool.h"

namespace pelk {

namespace {

// There is no dot at the end: callers append ".mlp.gate_proj" and the like themselves.
std::string layer_name(const Qwen35Config& c, uint64_t layer) {
  return c.weight_prefix + "layers." + std::to_string(layer);
}

// Names without the suffix come back unchanged, so it can be applied to either form.
std::string without_weight(std::string_view name) {
  if (name.ends_with(".weight")) name.remove_suffix(7);
  return std::string(name);
}

// An exponent of all ones with a nonzero mantissa. Infinity has a zero mantissa and gives false,
// so it goes through the rounding below.
bool is_nan_bits(uint32_t bits) { return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0; }

using PlainMap = std::unordered_map<std::string, DeviceBuffer>;

// Moves the buffer out and erases its entry, so a second take of the same name fails with an error
// instead of handing out an empty buffer.
Result<DeviceBuffer, std::string> take_plain_tensor(PlainMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return err("no tensor " + name);
  DeviceBuffer b = std::move(it->second);
  map.erase(it);
  return b;
}

// A pack out of the pack map, or the parts read and joined into a plain bf16 matrix.
Result<DeviceTensor, std::string> take_layer_matrix(TensorMap& packs, const Checkpoint& checkpoint,
                                                    const MatrixItem& item) {
  if (item.is_pack()) {
    auto t = take_tensor(packs, item.pack);
    if (!t) return err("no pack " + item.pack);
    return std::move(*t);
  }
  // The parts are appended in list order, and since the matrix is stored by rows, that order is
  // the row order of the result. The bytes go up unconverted, and the shape comes from the item,
  // not from the checkpoint.
  std::vector<uint8_t> joined;
  for (const std::string& part : item.parts) {
    auto bytes = read_tensor_bytes(checkpoint, part);
    if (!bytes) return err(bytes.error().text());
    joined.insert(joined.end(), bytes->begin(), bytes->end());
  }
  auto buffer = upload_device(joined.data(), joined.size());
  if (!buffer) return err(std::move(buffer.error()));
  DeviceTensor t;
  t.variant = TensorVariant::plain;
  t.rows = item.rows;
  t.cols = item.cols;
  t.total_bytes = buffer->bytes;
  t.data = std::move(*buffer);
  return t;
}

// Size on the device after conversion, not in the checkpoint: a bf16 tensor kept as F32 counts 4
// bytes an element here. A shape of [4, 8] gives 64 bytes in bf16 and 128 in F32.
uint64_t plain_device_bytes(const TensorSpec& s) {
  uint64_t n = 1;
  for (uint64_t d : s.shape) n *= d;
  return n * (std::string_view(s.dtype) == "F32" ? 4 : 2);
}

}  // namespace

// The position of an item is its meaning to whoever reads the layer's matrices: a full layer gets
// four items and a linear one five, both ending in the gate_proj and down_proj packs. A pack
// carries the name of one tensor but may hold several joined by rows.
std::vector<std::vector<MatrixItem>> qwen35_layer_matrices(const Qwen35Config& c, const std::set<std::string>& packed) {
  std::vector<std::vector<MatrixItem>> out;
  for (uint64_t i = 0; i < c.attention_layers.size(); ++i) {
    const std::string l = layer_name(c, i);
    std::vector<MatrixItem> items;
    auto pack = [&](const std::string& name) { items.push_back({name, {}, 0, 0}); };
    if (c.attention_layers[i]) {
      pack(l + ".self_attn.q_proj");
      pack(l + ".self_attn.o_proj");
    } else {
      pack(l + ".linear_attn.in_proj_qkv");
      const std::string ba = l + ".linear_attn.in_proj_b";
      // The pack exists only if its group survived the shape filter. Otherwise in_proj_b and
      // in_proj_a are joined, b first, into one matrix of two rows a value head: 32 heads give 64
      // rows.
      if (packed.count(ba))
        pack(ba);
      else
        items.push_back({"", {ba + ".weight", l + ".linear_attn.in_proj_a.weight"}, 2 * c.linear_num_value_heads,
                         c.hidden_size});
      pack(l + ".linear_attn.out_proj");
    }
    pack(l + ".mlp.gate_proj");
    pack(l + ".mlp.down_proj");
    out.push_back(std::move(items));
  }
  return out;
}

// The loader uses this set to keep these tensors out of the plain uploads, since take_layer_matrix
// reads them itself. Without it they would be uploaded twice.
std::set<std::string> concat_part_names(const std::vector<std::vector<MatrixItem>>& items) {
  std::set<std::string> names;
  for (const auto& layer : items)
    for (const MatrixItem& m : layer) names.insert(m.parts.begin(), m.parts.end());
  return names;
}

// Two separate counters, of which only the one for the chosen kind advances. Layers linear,
// linear, full, linear give linear 0, linear 1, full 0, linear 2.
std::vector<std::pair<Qwen35LayerKind, uint64_t>> layer_kind_indices(const std::vector<bool>& attention_layers) {
  std::vector<std::pair<Qwen35LayerKind, uint64_t>> out;
  uint64_t full = 0, linear = 0;
  for (bool a : attention_layers)
    out.push_back(a ? std::pair{Qwen35LayerKind::full, full++} : std::pair{Qwen35LayerKind::linear, linear++});
  return out;
}

Result<std::vector<uint8_t>, std::string> convert_plain_tensor(std::vector<uint8_t> bytes, const std::string& name,
                                                               const std::string& stored, const std::string& expected) {
  // Checked before anything else, since the widening loop works in pairs of bytes and would drop a
  // last odd one.
  if (stored == "BF16" && bytes.size() % 2 != 0) return err(std::string("odd BF16 byte count"));
  if (stored != expected) {
    if (stored != "BF16" || expected != "F32") return err("unsupported parameter storage " + stored + " -> " + expected);
    std::vector<uint8_t> wide(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      uint16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      // A bf16 value is the upper half of the f32 with the same sign, exponent and leading
      // mantissa bits, so widening is exact: 0x3F80 becomes 0x3F800000, which is 1.0.
      const uint32_t bits = uint32_t(v) << 16;
      std::memcpy(wide.data() + 4 * i, &bits, 4);
    }
    bytes = std::move(wide);
  }
  // Values that were just widened from bf16 have a zero lower half and pass through unchanged; the
  // rounding matters for weights stored as F32.
  if (name.ends_with("linear_attn.norm.weight") && expected == "F32" && bytes.size() >= 4) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      uint32_t bits;
      std::memcpy(&bits, bytes.data() + i, 4);
      // The addition below would carry a NaN into another value: 0x7F800001 would end as infinity
      // and 0x7FFFFFFF as negative zero.
      if (is_nan_bits(bits)) continue;
      // Adds just under half a step, plus one when the kept half is odd, then clears the lower
      // half. The tie 0x3F808000 stays at the even 0x3F800000, while the tie 0x3F818000 goes up to
      // 0x3F820000.
      bits = (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
      std::memcpy(bytes.data() + i, &bits, 4);
    }
  }
  return bytes;
}

Result<Qwen35Weights, std::string> load_qwen35_weights(const std::string& dir, uint64_t context, uint64_t threads,
                                                       uint8_t asked, const DeviceFigures& device) {
  auto config = read_config_qwen35(dir);
  if (!config) return err(std::move(config.error()));
  // A reference into `config`, which is moved into the record only at the very end.
  const Qwen35Config& c = *config;
  auto opened = open_checkpoint(dir);
  if (!opened) return err(opened.error().text());
  const Checkpoint& checkpoint = *opened;
  const std::vector<PresentTensor> present = list_checkpoint_tensors(checkpoint);

  PackLayoutRead save = read_pack_layout(dir);
  if (save.kind == PackLayoutRead::Kind::Error) return err(std::move(save.error));
  const bool is_save = save.kind == PackLayoutRead::Kind::Save;
  // A save is already packed in one layout and is not repacked here, so asking for a different one
  // is refused. With kNoLayout the save's own layout is taken.
  if (is_save && asked != kNoLayout && Layout(asked) != save.layout)
    return err(other_layout_text(dir, save.layout, Layout(asked)));

  // This list fixes the index i shared by `members`, the upload job and the upload slots below.
  const std::vector<PackGroup> specs = filter_specs(qwen35_pack_groups(c));
  std::vector<std::vector<PackPart>> members(specs.size());
  std::unordered_set<std::string> covered;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (is_save) members[i] = find_packed_tensors(checkpoint, specs[i].members);
    for (const PackPart& p : members[i]) covered.insert(p.name);
    // One packed tensor stands for the whole group, so the names of the group's original tensors
    // count as covered too, without their ".weight" ending.
    if (members[i].size() == 1)
      for (const GroupMember& m : specs[i].members) covered.insert(without_weight(m.name));
  }
  auto ignored = check_tensor_inventory(c, present, covered);
  if (!ignored) return err(std::move(ignored.error()));

  // Holds pointers into `present`, which therefore must not change or go away while the map is
  // used.
  std::unordered_map<std::string, const PresentTensor*> stored;
  for (const PresentTensor& t : present) stored.emplace(t.name, &t);
  // These totals come from shapes and tensor lengths alone, because choosing a layout needs them
  // before any matrix is loaded.
  uint64_t packable_bytes = 0, plain_stored = 0, plain_device = 0;
  for (const PackGroup& g : specs)
    for (const GroupMember& m : g.members) packable_bytes += 2 * m.rows * g.cols;
  const std::vector<TensorSpec> plain = qwen35_plain_tensors(c);
  for (const TensorSpec& s : plain) {
    plain_stored += find_tensor(checkpoint, s.name)->tensor->length;
    plain_device += plain_device_bytes(s);
  }
  // A save's layout stands; only a plain checkpoint leads to a choice from the request, the device
  // and the sizes.
  const Layout layout = is_save ? save.layout
                                : choose_layout(asked, device.major, device.minor, device.memory, packable_bytes,
                                                plain_device)
                                      .layout;

  TensorMap packs;
  // Makes the packed matrix of group i: from the save when it has parts for it, otherwise by
  // reading the group's tensors and packing them in the layout. It captures locals by reference
  // and only reads them, which matters because upload_items is given a thread count.
  ItemJob job = [&](uint64_t i) -> Result<PackedMatrix, std::string> {
    const PackGroup& g = specs[i];
    if (is_save && !members[i].empty()) return read_pack_tensor(checkpoint, save.manifest, layout, members[i], g.cols);
    MatrixRequest request;
    for (const GroupMember& m : g.members) {
      request.names.push_back(m.name);
      // The members are stacked by rows over a common column count, so rows add up: members of 64,
      // 16 and 16 rows make a request of 96.
      request.rows += m.rows;
    }
    request.cols = g.cols;
    return load_dense_tensor(checkpoint, request, layout);
  };
  ItemSlots uploads = new_item_slots(specs.size());
  if (auto e = upload_items(specs.size(), threads, job, uploads, true)) return err(std::move(*e));
  // Slot i belongs to group i, so the name comes from the index.
  for (size_t i = 0; i < specs.size(); ++i) put_tensor(packs, specs[i].name, take_item(uploads, i));

  std::set<std::string> spec_names;
  for (const PackGroup& g : specs) spec_names.insert(g.name);
  const auto items = qwen35_layer_matrices(c, spec_names);
  const std::set<std::string> joined = concat_part_names(items);

  PlainMap plains;
  for (const TensorSpec& s : plain) {
    // Left to take_layer_matrix in the layer loop.
    if (joined.count(s.name)) continue;
    auto bytes = read_tensor_bytes(checkpoint, s.name);
    if (!bytes) return err(bytes.error().text());
    auto kept = convert_plain_tensor(std::move(*bytes), s.name, stored.at(s.name)->dtype, s.dtype);
    if (!kept) return err(std::move(kept.error()));
    auto b = upload_device(kept->data(), kept->size());
    if (!b) return err(std::move(b.error()));
    plains[s.name] = std::move(*b);
  }

  Qwen35Weights w;
  const auto kinds = layer_kind_indices(c.attention_layers);
  for (uint64_t i = 0; i < kinds.size(); ++i) {
    Qwen35Layer layer;
    layer.kind = kinds[i].first;
    layer.index_in_kind = kinds[i].second;
    for (const MatrixItem& item : items[i]) {
      auto m = take_layer_matrix(packs, checkpoint, item);
      if (!m) return err(std::move(m.error()));
      layer.matrices.push_back(std::move(*m));
    }
    const std::string l = layer_name(c, i);
    // This order becomes the order of kind_tensors, which carries no names, so a change here
    // shifts what each index means.
    const std::vector<std::string> kind_names =
        layer.kind == Qwen35LayerKind::full
            ? std::vector<std::string>{l + ".self_attn.q_norm.weight", l + ".self_attn.k_norm.weight"}
            : std::vector<std::string>{l + ".linear_attn.conv1d.weight", l + ".linear_attn.A_log",
                                       l + ".linear_attn.dt_bias", l + ".linear_attn.norm.weight"};
    for (const std::string& name : kind_names) {
      auto t = take_plain_tensor(plains, name);
      if (!t) return err(std::move(t.error()));
      layer.kind_tensors.push_back(std::move(*t));
    }
    auto input = take_plain_tensor(plains, l + ".input_layernorm.weight");
    if (!input) return err(std::move(input.error()));
    auto post = take_plain_tensor(plains, l + ".post_attention_layernorm.weight");
    if (!post) return err(std::move(post.error()));
    layer.input_norm = std::move(*input);
    layer.post_attention_norm = std::move(*post);
    w.layers.push_back(std::move(layer));
  }
  auto embed = take_tensor(packs, "embed");
  if (!embed) return err(err_embedding_not_packed());
  w.embedding = std::move(*embed);
  // With tied embeddings no head is taken, and head() falls back to the embedding.
  if (!c.tie_word_embeddings) {
    auto head = take_tensor(packs, "lm_head");
    if (!head) return err(err_lm_head_not_packed());
    w.lm_head = std::move(*head);
  }
  // Every take removes its entry, so anything remaining is a matrix that was loaded but would
  // never be used. The smallest name is reported so the message does not depend on the map's
  // order.
  if (!packs.empty()) {
    std::vector<std::string> left;
    for (const auto& [name, _] : packs) left.push_back(name);
    return err("a pack the forward pass does not take: " + *std::min_element(left.begin(), left.end()));
  }
  auto final_norm = take_plain_tensor(plains, c.weight_prefix + "norm.weight");
  if (!final_norm) return err(std::move(final_norm.error()));
  w.final_norm = std::move(*final_norm);

  // Every position the cache can hold, past max_position_embeddings too (the context may exceed it):
  // the q/k kernel reads the table at each position it is given.
  auto [cos_table, sin_table] = rope_tables(c.rotary_dim, context, c.rope_theta);
  // Two bytes an entry, as the tables are bf16.
  auto cos_buffer = upload_device(cos_table.data(), 2 * cos_table.size());
  if (!cos_buffer) return err(std::move(cos_buffer.error()));
  auto sin_buffer = upload_device(sin_table.data(), 2 * sin_table.size());
  if (!sin_buffer) return err(std::move(sin_buffer.error()));
  w.rope_cos = std::move(*cos_buffer);
  w.rope_sin = std::move(*sin_buffer);
  w.rope_cos_count = cos_table.size();
  w.rope_sin_count = sin_table.size();

  uint64_t resident = w.embedding.total_bytes + (w.lm_head ? w.lm_head->total_bytes : 0) + w.final_norm.bytes +
                      w.rope_cos.bytes + w.rope_sin.bytes;
  for (const Qwen35Layer& l : w.layers) {
    for (const DeviceTensor& m : l.matrices) resident += m.total_bytes;
    for (const DeviceBuffer& b : l.kind_tensors) resident += b.bytes;
    resident += l.input_norm.bytes + l.post_attention_norm.bytes;
  }
  w.resident_bytes = resident;
  // The matrices' share is computed from their shapes at two bytes an element, so it is the same
  // for a save as for a plain checkpoint.
  w.bytes_read = packable_bytes + plain_stored;
  w.ignored_tensors = *ignored;
  w.layout = layout;
  // Moved last, because `c` refers to this object and is read until here.
  w.config = std::move(*config);
  return w;
}

}  // namespace pelk
