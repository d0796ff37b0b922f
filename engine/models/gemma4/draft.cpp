/*
 * Loads a small companion model from a checkpoint directory onto the GPU. One function lists the
 * matrices in a fixed order; the loader uploads them into slots of the same index and then takes
 * the slots back in that order. The list and the taking code must therefore change together. The
 * norm vectors are read separately, layer by layer, after the matrices.
 */
#include "models/gemma4/draft.h"

#include "models/gemma4/weights.h"
#include "weights/upload_pool.h"

namespace pelk {

// The position in this list is the upload slot. With 4 layers there are 4 * 4 + 3 = 19 entries,
// and pre_projection sits at index 16.
std::vector<MatrixRequest> gemma4_draft_tensors(const Gemma4Config& c, uint64_t big_hidden) {
  const uint64_t s = c.hidden_size;
  std::vector<MatrixRequest> list;
  for (uint64_t i = 0; i < c.layer_kinds.size(); ++i) {
    const std::string p = c.weight_prefix + "layers." + std::to_string(i);
    // The head size depends on the layer's kind, so the query and output shapes can differ from
    // layer to layer.
    const uint64_t d = c.layer_kinds[i] == Gemma4LayerKind::global ? c.global_head_dim : c.head_dim;
    const uint64_t q_rows = c.num_attention_heads * d;
    list.push_back({{p + ".self_attn.q_proj.weight"}, q_rows, s});
    list.push_back({{p + ".self_attn.o_proj.weight"}, s, q_rows});
    // Two tensors form one request of 2 * intermediate_size rows, so a single product yields both
    // halves.
    list.push_back({{p + ".mlp.gate_proj.weight", p + ".mlp.up_proj.weight"}, 2 * c.intermediate_size, s});
    list.push_back({{p + ".mlp.down_proj.weight"}, s, c.intermediate_size});
  }
  list.push_back({{"pre_projection.weight"}, s, 2 * big_hidden});
  list.push_back({{"post_projection.weight"}, big_hidden, s});
  list.push_back({{c.weight_prefix + "embed_tokens.weight"}, c.vocab_size, s});
  return list;
}

Result<Gemma4Draft, std::string> load_gemma4_draft(const std::string& dir, const Gemma4Config& big, uint64_t threads) {
  auto config = read_config_gemma4(dir, true);
  if (!config) return err(std::move(config.error()));
  const Gemma4Config& c = *config;
  // The hidden sizes are not compared, because the two projections convert between them.
  if (c.num_attention_heads != big.num_attention_heads || c.num_key_value_heads != big.num_key_value_heads ||
      c.num_global_key_value_heads != big.num_global_key_value_heads || c.vocab_size != big.vocab_size)
    return err(std::string(
        "the draft model's heads or vocabulary are not the big model's: it is not this model's assistant"));
  auto opened = open_checkpoint(dir);
  if (!opened) return err(opened.error().text());
  const Checkpoint& checkpoint = *opened;

  const std::vector<MatrixRequest> matrices = gemma4_draft_tensors(c, big.hidden_size);
  ItemJob job = [&](uint64_t i) { return load_dense_tensor(checkpoint, matrices[i], Layout::i6); };
  ItemSlots uploads = new_item_slots(matrices.size());
  if (auto e = upload_items(matrices.size(), threads, job, uploads, false)) return err(std::move(*e));

  Gemma4Draft d;
  // Walks the slots in list order: layer i starts at slot 4 * i, and the three shared matrices
  // follow the last layer.
  uint64_t at = 0;
  for (uint64_t i = 0; i < c.layer_kinds.size(); ++i) {
    Gemma4DraftLayer& l = d.layers.emplace_back();
    l.kind = c.layer_kinds[i];
    l.q = take_item(uploads, at++);
    l.o = take_item(uploads, at++);
    l.gate_up = take_item(uploads, at++);
    l.down = take_item(uploads, at++);
    const std::string prefix = c.weight_prefix + "layers." + std::to_string(i);
    // The destinations must stand in the same order as the names from gemma4_layer_vectors, as
    // they are matched by position.
    if (auto e = upload_vectors(checkpoint, gemma4_layer_vectors(prefix, false),
                                {&l.input_norm, &l.post_attention_norm, &l.pre_feedforward_norm,
                                 &l.post_feedforward_norm, &l.q_norm, &l.layer_scalar}))
      return err(std::move(*e));
  }
  d.pre_projection = take_item(uploads, at++);
  d.post_projection = take_item(uploads, at++);
  d.head = take_item(uploads, at++);
  auto final_norm = read_checkpoint_tensor(checkpoint, c.weight_prefix + "norm.weight");
  if (!final_norm) return err(std::move(final_norm.error()));
  d.final_norm = std::move(*final_norm);

  uint64_t bytes = d.pre_projection.total_bytes + d.post_projection.total_bytes + d.head.total_bytes;
  for (const Gemma4DraftLayer& l : d.layers)
    bytes += l.q.total_bytes + l.o.total_bytes + l.gate_up.total_bytes + l.down.total_bytes;
  d.weight_bytes = bytes;
  // c refers into *config, so this move has to come after the last use of c.
  d.config = std::move(*config);
  return d;
}

}  // namespace pelk
