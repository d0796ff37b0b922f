/*
 * Loads a checkpoint directory into a Gemma4Weights: the configuration first, then the choice of
 * layout, the matrices through a pool of workers, and last the vectors, the final norm and the
 * rotary tables one at a time. Finished matrices are claimed from their slots by a running index,
 * so the loading loop must follow the order in which gemma4_layer_tensors lists them. The first
 * error ends the load.
 */
#include "models/gemma4/weights.h"

#include <algorithm>

#include "weights/dense.h"
#include "weights/pack_layout.h"
#include "weights/read.h"
#include "weights/upload_pool.h"

namespace pelk {

namespace {

// Two bytes an entry, as the tables are bf16 held in 16-bit words.
Result<DeviceBuffer, std::string> upload_table(const std::vector<uint16_t>& table) {
  return upload_device(table.data(), 2 * table.size());
}

}  // namespace

std::vector<std::string> gemma4_layer_vectors(const std::string& l, bool with_k_norm) {
  std::vector<std::string> names = {l + ".input_layernorm.weight", l + ".post_attention_layernorm.weight",
                                    l + ".pre_feedforward_layernorm.weight", l + ".post_feedforward_layernorm.weight",
                                    l + ".self_attn.q_norm.weight"};
  // k_norm sits between q_norm and the scalar. upload_vectors pairs names with buffers by index
  // alone, so a caller's buffer list must have the same order and the same choice about k_norm.
  if (with_k_norm) names.push_back(l + ".self_attn.k_norm.weight");
  names.push_back(l + ".layer_scalar");
  return names;
}

std::optional<std::string> upload_vectors(const Checkpoint& checkpoint, const std::vector<std::string>& names,
                                          const std::vector<DeviceBuffer*>& into) {
  // `into` needs an entry for each name. Buffers filled before a failure keep their contents, and
  // their owner releases them.
  for (size_t k = 0; k < names.size(); ++k) {
    auto b = read_checkpoint_tensor(checkpoint, names[k]);
    if (!b) return std::move(b.error());
    *into[k] = std::move(*b);
  }
  return std::nullopt;
}

Result<Gemma4Weights, std::string> load_gemma4_weights(const std::string& dir, uint64_t positions, uint64_t threads,
                                                       std::optional<Layout> asked, const DeviceFigures& device) {
  auto config = read_config_gemma4(dir, false);
  if (!config) return err(std::move(config.error()));
  const Gemma4Config& c = *config;
  auto opened = open_checkpoint(dir);
  if (!opened) return err(opened.error().text());
  const Checkpoint& checkpoint = *opened;

  const std::vector<MatrixRequest> matrices = gemma4_layer_tensors(c);
  uint64_t bf16_bytes = 0;
  // Counts the matrices as plain bf16, two bytes an element, whatever layout they end up in; only
  // the layout plan uses the sum.
  for (const MatrixRequest& m : matrices) bf16_bytes += 2 * m.rows * m.cols;

  PackLayoutRead save = read_pack_layout(dir);
  if (save.kind == PackLayoutRead::Kind::Error) return err(std::move(save.error));
  const bool is_save = save.kind == PackLayoutRead::Kind::Save;
  const Layout layout = is_save ? save.layout
                        : asked ? *asked
                                : plan_layout(device.major, device.minor, device.memory, bf16_bytes, 0).layout;

  const PackContext context{uint8_t(layout), is_save ? &save.manifest : nullptr};
  // The job holds the request list, context, checkpoint and layout by reference, so these must
  // outlive upload_items.
  ItemJob job = [&](uint64_t i) { return read_zuzuviv_matrix(matrices, context, checkpoint, layout, i); };
  ItemSlots uploads = new_item_slots(matrices.size());
  if (auto e = upload_items(matrices.size(), threads, job, uploads, true)) return err(std::move(*e));

  Gemma4Weights w;
  // Four slots a layer, then the embedding: with 2 layers, slots 0 to 3 and 4 to 7 are theirs and
  // 8 is the embedding.
  uint64_t at = 0;
  for (uint64_t i = 0; i < c.layer_kinds.size(); ++i) {
    // This reference holds for one turn of the loop only, as adding the next layer may move the
    // vector's contents.
    Gemma4Layer& l = w.layers.emplace_back();
    l.kind = c.layer_kinds[i];
    l.qkv = take_item(uploads, at++);
    l.o = take_item(uploads, at++);
    l.gate_up = take_item(uploads, at++);
    l.down = take_item(uploads, at++);
    const std::string prefix = c.weight_prefix + "layers." + std::to_string(i);
    if (auto e = upload_vectors(checkpoint, gemma4_layer_vectors(prefix, true),
                                {&l.input_norm, &l.post_attention_norm, &l.pre_feedforward_norm,
                                 &l.post_feedforward_norm, &l.q_norm, &l.k_norm, &l.layer_scalar}))
      return err(std::move(*e));
  }
  w.embedding = take_item(uploads, at++);
  auto final_norm = read_checkpoint_tensor(checkpoint, c.weight_prefix + "norm.weight");
  if (!final_norm) return err(std::move(final_norm.error()));
  w.final_norm = std::move(*final_norm);

  // The same bound as in gemma4_sizes, so when its rope_positions is passed here the cache
  // capacity never exceeds the tables.
  const uint64_t t = std::min(c.max_position_embeddings, positions);
  // Sliding layers rotate head_dim / 2 pairs, the whole head; global layers take their pair count
  // from the configuration.
  auto [cos_sliding, sin_sliding] = rope_tables(c.head_dim, c.head_dim / 2, t, c.sliding_rope_theta);
  auto [cos_global, sin_global] = rope_tables(c.global_head_dim, c.global_rotary_pairs, t, c.global_rope_theta);
  DeviceBuffer* tables[4] = {&w.rope_cos_sliding, &w.rope_sin_sliding, &w.rope_cos_global, &w.rope_sin_global};
  const std::vector<uint16_t>* hosts[4] = {&cos_sliding, &sin_sliding, &cos_global, &sin_global};
  for (int k = 0; k < 4; ++k) {
    auto b = upload_table(*hosts[k]);
    if (!b) return err(std::move(b.error()));
    *tables[k] = std::move(*b);
  }
  w.rope_positions = t;

  // The per-layer norms and scalars are left out of this sum.
  uint64_t bytes = w.embedding.total_bytes + w.final_norm.bytes;
  for (DeviceBuffer* b : tables) bytes += b->bytes;
  for (const Gemma4Layer& l : w.layers)
    bytes += l.qkv.total_bytes + l.o.total_bytes + l.gate_up.total_bytes + l.down.total_bytes;
  w.weight_bytes = bytes;
  w.layout = layout;
  // c refers to this same object, so the move must come after its last use.
  w.config = std::move(*config);
  return w;
}

}  // namespace pelk
