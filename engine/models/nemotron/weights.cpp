/*
 * Puts a Nemotron-H model on the GPU from a plain checkpoint or a packed save. load_nh_weights
 * checks the config, tensor list and layout first, then splits the matrices by shape: packable
 * groups go through worker threads into a map keyed by group name, the rest are only noted by
 * name. load_layer then builds one layer at a time, taking from that map, uploading the noted
 * matrices as stored and leaving experts to the factory. A tensor still in the map at the end
 * fails the load.
 */
#include "models/nemotron/weights.h"

#include <algorithm>
#include <unordered_set>

#include "base/error.h"
#include "models/nemotron/checks.h"
#include "ui/heartbeat.h"
#include "weights/inventory.h"
#include "weights/pack_layout.h"
#include "weights/read.h"
#include "weights/upload_pool.h"

namespace pelk {

namespace {

// Cuts one trailing ".weight", seven characters, so "a.norm.weight" becomes "a.norm"; a name
// without it comes back unchanged.
std::string without_weight(std::string_view name) {
  if (name.ends_with(".weight")) name.remove_suffix(7);
  return std::string(name);
}

// The members of every matrix a save holds packed, each less its ".weight".
std::unordered_set<std::string> packed_member_names(const NemotronHConfig& c, const Checkpoint& checkpoint) {
  std::unordered_set<std::string> names;
  for (const PackGroup& g : filter_specs(nh_pack_groups(c))) {
    // A group with no packed tensor in the save adds no names, so the checks do not take its
    // members for packed.
    if (find_packed_tensors(checkpoint, g.members).empty()) continue;
    for (const GroupMember& m : g.members) names.insert(without_weight(m.name));
  }
  return names;
}

// The members' stored bytes one after another, as one plain bf16 matrix.
Result<DeviceTensor, std::string> upload_plain_matrix(const Checkpoint& checkpoint, const PackGroup& spec) {
  uint64_t rows = 0;
  for (const GroupMember& m : spec.members) rows += m.rows;
  std::vector<uint8_t> host;
  // Two bytes per bf16 value: members of 4 and 2 rows at 8 columns reserve 96 bytes. Appending in
  // member order stacks them by rows, which needs the members to share spec.cols.
  host.reserve(rows * spec.cols * 2);
  for (const GroupMember& m : spec.members) {
    auto bytes = read_tensor_bytes(checkpoint, m.name);
    if (!bytes) return err(bytes.error().text());
    host.insert(host.end(), bytes->begin(), bytes->end());
  }
  auto buffer = upload_device(host.data(), host.size());
  if (!buffer) return err(std::move(buffer.error()));
  DeviceTensor t;
  t.variant = TensorVariant::plain;
  t.rows = rows;
  t.cols = spec.cols;
  t.total_bytes = buffer->bytes;
  t.data = std::move(*buffer);
  return t;
}

// Builds one layer from matrices taken out of loaded and tensors uploaded here. index is the place
// in the model, ordinal the place among layers of the same kind. The group order becomes the order
// of layer.matrices, whichever source a matrix comes from.
Result<NhLayer, std::string> load_layer(const NemotronHConfig& c, const Checkpoint& checkpoint, uint64_t index,
                                        uint64_t ordinal, Layout layout, TensorMap& loaded,
                                        const std::unordered_set<std::string>& plain,
                                        const MoeBlockFactory& load_experts) {
  NhLayer layer;
  layer.kind = c.layer_kinds[index];
  layer.ordinal = ordinal;
  if (layer.kind != NhLayerKind::moe) {
    for (const PackGroup& spec : nh_layer_pack_groups(c, index)) {
      if (auto t = take_tensor(loaded, spec.name)) {
        layer.matrices.push_back(std::move(*t));
        continue;
      }
      // load_nh_weights puts each group of a listed layer either in the read list or in plain, so
      // a name in neither means the two loops disagree, not that the checkpoint is bad.
      if (!plain.count(spec.name)) internal_fault("a matrix kept as it is");
      auto t = upload_plain_matrix(checkpoint, spec);
      if (!t) return err(std::move(t.error()));
      layer.matrices.push_back(std::move(*t));
    }
  }
  const std::vector<TensorSpec> inventory = nh_layer_specs(c, index);
  // The norm has to be a layer's first spec; the test keeps front() off an empty list.
  if (inventory.empty()) internal_fault("a layer's norm in its inventory");
  auto norm = upload_any_tensor(checkpoint, inventory.front().name);
  if (!norm) return err(std::move(norm.error()));
  layer.norm = std::move(*norm);
  if (layer.kind == NhLayerKind::mamba) {
    // Starts at 1 because spec 0 is the norm, so spec k lands in vectors[k - 1].
    for (size_t k = 1; k < inventory.size(); ++k) {
      auto v = upload_any_tensor(checkpoint, inventory[k].name);
      if (!v) return err(std::move(v.error()));
      layer.vectors.push_back(std::move(*v));
    }
  }
  if (layer.kind == NhLayerKind::moe) {
    // The factory gets the layout of the load, not the i6 that may replace it for the other
    // matrices.
    auto block = load_experts(index, c, checkpoint, layout);
    if (!block) return err(std::move(block.error()));
    layer.experts = std::move(*block);
  }
  return layer;
}

uint64_t layer_bytes(const NhLayer& l) {
  uint64_t bytes = l.norm.bytes + (l.experts ? l.experts->gpu_bytes() : 0);
  for (const DeviceTensor& m : l.matrices) bytes += m.total_bytes;
  for (const DeviceBuffer& v : l.vectors) bytes += v.bytes;
  return bytes;
}

}  // namespace

Result<NhWeights, std::string> load_nh_weights(const std::string& dir, uint64_t workers,
                                               std::optional<Layout> asked_layout, const DeviceFigures& device,
                                               const std::optional<std::vector<uint64_t>>& layers,
                                               const MoeBlockFactory& load_experts) {
  auto config = read_config_nh(dir);
  if (!config) return err(std::move(config.error()));
  // c refers into config, so config may be moved out only after the last use of c.
  const NemotronHConfig& c = *config;
  auto opened = open_checkpoint(dir);
  if (!opened) return err(opened.error().text());
  const Checkpoint& checkpoint = *opened;
  const std::vector<PresentTensor> present = list_checkpoint_tensors(checkpoint);

  PackLayoutRead save = read_pack_layout(dir);
  if (save.kind == PackLayoutRead::Kind::Error) return err(std::move(save.error));
  const bool is_save = save.kind == PackLayoutRead::Kind::Save;
  if (is_save && asked_layout && *asked_layout != save.layout)
    return err(other_layout_text(dir, save.layout, *asked_layout));

  const uint64_t n = c.layer_kinds.size();
  std::vector<uint64_t> listed;
  if (layers) {
    listed = *layers;
  } else {
    for (uint64_t i = 0; i < n; ++i) listed.push_back(i);
  }
  const std::unordered_set<std::string> packed =
      is_save ? packed_member_names(c, checkpoint) : std::unordered_set<std::string>{};
  if (layers) {
    // The range test comes before the lookups in layer_kinds[i] below: with 52 layers, index 52 is
    // refused.
    for (uint64_t i : listed)
      if (i >= n) return err("layer " + std::to_string(i) + ", where the model has " + std::to_string(n));
    if (auto e = check_nh_layers(c, listed, present, packed)) return err(std::move(*e));
  } else if (auto e = check_nh_checkpoint(c, present, packed)) {
    return err(std::move(*e));
  }

  // The matrices that fit the packed layouts are read on the workers, the others whole here.
  std::vector<PackGroup> read_list;
  std::unordered_set<std::string> plain;
  for (uint64_t i : listed) {
    // Expert layers are left to the factory, so their matrices enter neither collection.
    if (c.layer_kinds[i] == NhLayerKind::moe) continue;
    for (PackGroup& g : nh_layer_pack_groups(c, i)) {
      if (g.packable()) {
        read_list.push_back(std::move(g));
      } else {
        plain.insert(g.name);
      }
    }
  }
  if (!layers) {
    read_list.push_back({"embed", {{c.weight_prefix + "embeddings.weight", c.vocab_size}}, c.hidden_size});
    if (!c.tie_word_embeddings) read_list.push_back({"lm_head", {{"lm_head.weight", c.vocab_size}}, c.hidden_size});
  }

  // Size of the read list at two bytes per value, so a 4 x 8 matrix adds 64. It informs the layout
  // choice and leaves out plain matrices and experts.
  uint64_t bf16_bytes = 0;
  for (const PackGroup& g : read_list)
    for (const GroupMember& m : g.members) bf16_bytes += 2 * g.cols * m.rows;
  const Layout layout =
      is_save ? save.layout
              : choose_layout(asked_layout ? uint8_t(*asked_layout) : kNoLayout, device.major, device.minor,
                              device.memory, bf16_bytes, 0)
                    .layout;
  // The levels whose experts are narrower keep every other matrix in i6.
  const Layout read_layout = layout == Layout::i4 || layout == Layout::hb ? Layout::i6 : layout;

  const JsonValue* manifest = is_save ? &save.manifest : nullptr;
  ItemJob job = [&](uint64_t i) { return read_model_tensor(checkpoint, manifest, read_list[i], read_layout); };
  // Slot i belongs to read_list[i], so the list must not change until the loop below has named the
  // results.
  ItemSlots uploads = new_item_slots(read_list.size());
  if (auto e = upload_items(read_list.size(), std::max<uint64_t>(workers, 1), job, uploads, true))
    return err(std::move(*e));
  TensorMap loaded;
  for (size_t i = 0; i < read_list.size(); ++i) put_tensor(loaded, read_list[i].name, take_item(uploads, i));

  std::vector<uint64_t> ordinals(n);
  // Counts run over all layers, listed or not, so an ordinal stays the same in a partial load:
  // kinds mamba, moe, mamba give 0, 0, 1. Kind values index seen and so must stay below 3.
  uint64_t seen[3] = {0, 0, 0};
  for (uint64_t i = 0; i < n; ++i) ordinals[i] = seen[uint8_t(c.layer_kinds[i])]++;

  NhWeights w;
  w.layers.resize(n);
  for (uint64_t i : listed) {
    touch_marker();
    auto layer = load_layer(c, checkpoint, i, ordinals[i], layout, loaded, plain, load_experts);
    if (!layer) return err(std::move(layer.error()));
    w.device_bytes += layer_bytes(*layer);
    w.layers[i] = std::move(*layer);
  }

  if (!layers) {
    auto embed = take_tensor(loaded, "embed");
    if (!embed) return err(err_embedding_not_packed());
    w.embedding = std::move(*embed);
    if (!c.tie_word_embeddings) {
      auto head = take_tensor(loaded, "lm_head");
      if (!head) return err(err_lm_head_not_packed());
      w.lm_head = std::move(*head);
    }
    auto final_norm = upload_any_tensor(checkpoint, c.weight_prefix + "norm_f.weight");
    if (!final_norm) return err(std::move(final_norm.error()));
    w.final_norm = std::move(*final_norm);
    w.device_bytes += w.embedding->total_bytes + (w.lm_head ? w.lm_head->total_bytes : 0) + w.final_norm->bytes;
  }
  // A leftover is a matrix that was loaded but that no layer, embedding or head claimed.
  if (!loaded.empty()) return err("a pack the forward pass does not take: " + loaded.begin()->first);

  // Records the layout of the load: i4 stays i4 here even though the matrices read above are in
  // i6.
  w.layout = layout;
  w.config = std::move(*config);
  return w;
}

}  // namespace pelk
