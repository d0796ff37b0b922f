/*
 * Builds the names and shapes of the model's matrices from the configuration, then fetches them to
 * the device. A spec lists tensors that share a column count and are stacked by rows into one
 * matrix, and its name is the key for both lookups: the packed map first, then the list of plain
 * specs. The names built here therefore have to match those the packed map and the plain list were
 * built with.
 */
#include "models/qwen4x/specs.h"

#include <algorithm>

#include "packer/fp8.h"
#include "packer/safetensors.h"

namespace pelk {

// Indices run on past the main layers: with 48 of them, layer 47 is "layers.47" under the weight
// prefix and layer 48 is "mtp.layers.0".
std::string qx_layer_prefix(const Qwen4xConfig& c, uint64_t layer) {
  if (layer < c.num_hidden_layers) return c.weight_prefix + "layers." + std::to_string(layer);
  return "mtp.layers." + std::to_string(layer - c.num_hidden_layers);
}

bool qx_full_attention(const Qwen4xConfig& c, uint64_t layer) {
  return layer >= c.attention_layers.size() || c.attention_layers[layer];
}

// The first member gives the group its name, so reordering members changes the lookup key as well
// as the row order. `members` must not be empty. Members q_proj, k_proj and v_proj under "X" give
// a group named "X.q_proj".
PackGroup merged_spec(const std::string& group, const std::vector<std::pair<std::string, uint64_t>>& members,
                      uint64_t columns) {
  PackGroup g;
  g.name = group + "." + members.front().first;
  for (const auto& [suffix, rows] : members) g.members.push_back({group + "." + suffix + ".weight", rows});
  g.cols = columns;
  return g;
}

std::vector<PackGroup> qx_layer_specs(const Qwen4xConfig& c, uint64_t layer) {
  const std::string P = qx_layer_prefix(c, layer);
  const uint64_t hidden = c.hidden_size;
  std::vector<PackGroup> out;
  if (qx_full_attention(c, layer)) {
    const uint64_t H = c.num_attention_heads, K = c.num_key_value_heads, D = c.head_dim;
    const std::string A = P + ".self_attn";
    // The query part has twice the rows that heads times head width would give: 8 heads of 64 with
    // 2 key-value heads make 1,024 + 128 + 128 rows.
    out.push_back(merged_spec(A, {{"q_proj", 2 * H * D}, {"k_proj", K * D}, {"v_proj", K * D}}, hidden));
    out.push_back(merged_spec(A, {{"o_proj", hidden}}, H * D));
    out.push_back(merged_spec(A + ".indexer", {{"index_qk_proj", (c.indexer_n_heads + 1) * c.indexer_head_dim}},
                              hidden));
  } else {
    const uint64_t Nk = c.linear_num_key_heads, Nv = c.linear_num_value_heads;
    const std::string A = P + ".linear_attn";
    // Linear attention has a fixed head width of 128. Queries and keys take 128 rows each per key
    // head, values 128 per value head; qx_roll_back computes its channel widths from the same
    // sums.
    out.push_back(merged_spec(A, {{"in_proj_qkv", 256 * Nk + 128 * Nv}, {"in_proj_z", 128 * Nv}}, hidden));
    out.push_back(merged_spec(A, {{"in_proj_b", Nv}, {"in_proj_a", Nv}}, hidden));
    out.push_back(merged_spec(A, {{"out_proj", hidden}}, 128 * Nv));
  }
  const uint64_t S = c.shared_expert_intermediate_size;
  out.push_back(merged_spec(P + ".mlp.shared_expert", {{"gate_proj", S}, {"up_proj", S}}, hidden));
  out.push_back(merged_spec(P + ".mlp.shared_expert", {{"down_proj", hidden}}, S));
  return out;
}

std::vector<PackGroup> hyper_connection_specs(const Qwen4xConfig& c, const std::string& X) {
  const uint64_t wide = c.hidden_size * c.hc_count, R = c.hc_lowrank;
  // The two are a low-rank pair: `down` takes all the streams side by side to R values, and `up`
  // brings R values back to the full width.
  PackGroup down{X + ".input_mix_weight_down", {{X + ".input_mix_weight_down.weight", R}}, wide};
  PackGroup up{X + ".input_mix_weight_up", {{X + ".input_mix_weight_up.weight", wide}}, R};
  return {std::move(down), std::move(up)};
}

std::optional<PackGroup> ple_spec(const Qwen4xConfig& c) {
  if (!c.ngram) return std::nullopt;
  const std::string G = qx_layer_prefix(c, c.ngram->layer) + ".ple";
  return PackGroup{G + ".key_proj",
                   {{G + ".key_proj.weight", c.hidden_size * c.hc_count}, {G + ".value_proj.weight", c.hidden_size}},
                   c.ngram->ple_embed_dim};
}

PackGroup mtp_square_spec(const Qwen4xConfig& c, const std::string& name) {
  return PackGroup{"mtp." + name, {{"mtp." + name + ".weight", c.hidden_size}}, c.hidden_size};
}

std::string mtp_mixer_name() { return "mtp.hyper_connection_mixer"; }

PackGroup lm_head_spec(const Qwen4xConfig& c) { return PackGroup{"lm_head", {{"lm_head.weight", c.vocab_size}}, c.hidden_size}; }

Result<DeviceTensor, std::string> take_or_upload_spec(FetchContext& fetch, const PackGroup& spec) {
  // Taking removes the entry, so a second request for the same name goes on to the plain list and
  // fails unless the spec is there too.
  if (auto t = take_tensor(*fetch.packed, spec.name)) return std::move(*t);
  auto plain = std::find_if(fetch.plain->begin(), fetch.plain->end(),
                            [&](const PackGroup& g) { return g.name == spec.name; });
  if (plain == fetch.plain->end()) return err(spec.name + ": neither packed nor kept");
  uint64_t rows = 0;
  for (const GroupMember& m : plain->members) rows += m.rows;
  std::vector<uint16_t> values(rows * plain->cols, 0);
  uint64_t at = 0;
  // Members are read back to back in list order, `at` being the first free value. Members of 4 and
  // 2 rows with 10 columns fill values 0 to 39 and 40 to 59.
  for (const GroupMember& m : plain->members) {
    const uint64_t count = m.rows * plain->cols;
    if (auto e = read_tensor_bf16(*fetch.checkpoint, m.name, std::span<uint16_t>(values).subspan(at, count)))
      return err(m.name + ": " + e->text());
    at += count;
  }
  auto buffer = upload_device(values.data(), values.size() * 2);
  if (!buffer) return err(std::move(buffer.error()));
  DeviceTensor t;
  t.variant = TensorVariant::plain;
  t.rows = rows;
  t.cols = plain->cols;
  t.total_bytes = buffer->bytes;
  t.data = std::move(*buffer);
  return t;
}

Result<std::vector<DeviceTensor>, std::string> collect_spec_tensors(FetchContext& fetch,
                                                                    const std::vector<PackGroup>& specs) {
  std::vector<DeviceTensor> out;
  for (const PackGroup& s : specs) {
    auto t = take_or_upload_spec(fetch, s);
    if (!t) return err(std::move(t.error()));  // what was collected goes with `out`
    out.push_back(std::move(*t));
  }
  return out;
}

Result<DeviceBuffer, std::string> upload_raw_tensor(const Checkpoint& checkpoint, const std::string& name) {
  auto found = find_tensor(checkpoint, name);
  if (!found) return err(name + ": " + checkpoint.dir + ": no tensor " + name);
  // Only the tensor's own byte range is read and it is uploaded unconverted, so the caller has to
  // know its dtype.
  auto bytes = read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  if (!bytes) return err(name + ": " + bytes.error().text());
  return upload_device(bytes->data(), bytes->size());
}

}  // namespace pelk
