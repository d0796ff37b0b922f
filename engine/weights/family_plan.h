// The pack driver's family plans: a model's family learnt from the weights layer's
// configuration readers, and the plan text the driver packs it by. The readers belong to the
// engine program, so this part of the driver is compiled with its callers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "packer/json.h"
#include "packer/save_driver.h"
#include "packer/save_plan.h"
#include "weights/gemma4_config.h"
#include "weights/glm_config.h"
#include "weights/inventory.h"

namespace pelk {

// The plan text the driver writes for a Gemma 4 model: per layer q/k/v (no v for a full
// attention layer whose keys are its values), o, gate/up, down, the layer's norms and scalar;
// then the embedding and the final norm.
inline std::string gemma4_plan_text(const Gemma4Config& config) {
  const std::string& p = config.weight_prefix;
  std::vector<std::string> puts;
  for (size_t i = 0; i < config.layer_kinds.size(); ++i) {
    std::string layer = p + "layers." + std::to_string(i) + ".";
    std::string a = layer + "self_attn", m = layer + "mlp";
    std::vector<std::string> qkv = {a + ".q_proj", a + ".k_proj"};
    if (!(config.layer_kinds[i] == Gemma4LayerKind::global && config.attention_k_eq_v)) qkv.push_back(a + ".v_proj");
    puts.push_back(linear_put_text(qkv));
    puts.push_back(linear_put_text({a + ".o_proj"}));
    puts.push_back(linear_put_text({m + ".gate_proj", m + ".up_proj"}));
    puts.push_back(linear_put_text({m + ".down_proj"}));
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
                          "post_feedforward_layernorm.weight", "self_attn.q_norm.weight", "self_attn.k_norm.weight",
                          "layer_scalar"})
      puts.push_back("{\"copy\": \"" + layer + n + "\"}");
  }
  puts.push_back(linear_put_text({p + "embed_tokens"}));
  puts.push_back("{\"copy\": \"" + p + "norm.weight\"}");
  std::string out = "{\"puts\": [";
  for (size_t i = 0; i < puts.size(); ++i) out += (i ? ", " : "") + puts[i];
  return out + "]}";
}

// The plan of a "glm5_next" model, from its own inventory: per layer the packable linear
// groups, then the head groups; copies per layer, the final norm, and the members of every
// group that is not packable. No layouts and no casts.
inline std::string glm5_next_plan_text(const Glm5NextConfig& c) {
  const std::string& P = c.weight_prefix;
  const uint64_t H = c.hidden_size, V = c.vocab_size, N = c.num_hidden_layers;
  const uint64_t h = c.linear_num_heads, d = c.linear_head_dim;
  std::vector<LinearGroup> packable;
  std::vector<std::string> copies;
  auto group = [](const std::string& prefix, std::vector<std::pair<std::string, uint64_t>> members, uint64_t cols) {
    LinearGroup g{prefix + "." + members.front().first, {}, cols};
    for (auto& [m, rows] : members) g.members.emplace_back(prefix + "." + m + ".weight", rows);
    return g;
  };
  auto take = [&](std::vector<LinearGroup> groups) {
    std::vector<std::string> plain;
    for (auto& g : groups) {
      if (is_packable_group(g)) {
        packable.push_back(std::move(g));
      } else {
        for (const auto& [name, rows] : g.members) plain.push_back(name);
      }
    }
    return plain;
  };
  for (uint64_t i = 0; i < N; ++i) {
    const std::string L = P + "layers." + std::to_string(i), A = L + ".self_attn";
    const bool latent = i >= c.attention_layers.size() || c.attention_layers[i];
    const bool moe = i < c.moe_layers.size() ? bool(c.moe_layers[i]) : i < N + c.num_nextn_predict_layers;
    std::vector<LinearGroup> groups;
    if (latent) {
      groups.push_back(group(A, {{"q_a_proj", c.q_lora_rank}}, H));
      groups.push_back(group(A, {{"q_b_proj", c.num_attention_heads * c.qk_nope_head_dim}}, c.q_lora_rank));
      groups.push_back(group(A, {{"kv_a_proj_with_mqa", c.kv_lora_rank}}, H));
      groups.push_back(group(A, {{"kv_b_proj", (c.qk_nope_head_dim + c.v_head_dim) * c.num_attention_heads}},
                             c.kv_lora_rank));
      groups.push_back(group(A, {{"o_proj", H}}, c.v_head_dim * c.num_attention_heads));
    } else {
      groups.push_back(group(A, {{"q_proj", h * d}, {"k_proj", h * d}, {"v_proj", h * d}}, H));
      groups.push_back(group(A, {{"o_proj", H}}, h * d));
      groups.push_back(group(A, {{"f_a_proj", d}}, H));
      groups.push_back(group(A, {{"f_b_proj", h * d}}, d));
      groups.push_back(group(A, {{"g_a_proj", d}}, H));
      groups.push_back(group(A, {{"g_b_proj", h * d}}, d));
      groups.push_back(group(A, {{"b_proj", h}}, H));
    }
    if (moe) {
      const std::string S = L + ".mlp.shared_experts";
      groups.push_back(group(S, {{"gate_proj", c.shared_intermediate_size}, {"up_proj", c.shared_intermediate_size}}, H));
      groups.push_back(group(S, {{"down_proj", H}}, c.shared_intermediate_size));
    } else {
      groups.push_back(group(L + ".mlp", {{"gate_proj", c.intermediate_size}, {"up_proj", c.intermediate_size}}, H));
      groups.push_back(group(L + ".mlp", {{"down_proj", H}}, c.intermediate_size));
    }
    if (moe) {
      for (uint64_t e = 0; e < c.n_routed_experts; ++e) {
        const std::string X = L + ".mlp.experts." + std::to_string(e);
        groups.push_back(group(X, {{"gate_proj", c.moe_intermediate_size}, {"up_proj", c.moe_intermediate_size}}, H));
        groups.push_back(group(X, {{"down_proj", H}}, c.moe_intermediate_size));
      }
    }
    std::vector<std::string> plain = take(std::move(groups));
    copies.push_back(L + ".input_layernorm.weight");
    copies.push_back(L + ".post_attention_layernorm.weight");
    for (const char* x : {"attn", "ffn"}) {
      copies.push_back(L + ".hc_" + x + "_fn");
      copies.push_back(L + ".hc_" + x + "_base");
      copies.push_back(L + ".hc_" + x + "_scale");
    }
    if (latent) {
      const std::string I = A + ".indexer";
      for (std::string n : {A + ".q_a_layernorm.weight", A + ".kv_a_layernorm.weight", I + ".wq_b.weight",
                            I + ".wk.weight", I + ".k_norm.weight", I + ".k_norm.bias", I + ".weights_proj.weight",
                            I + ".index_kpool_compress_ape", I + ".index_kpool_compress_gate"})
        copies.push_back(n);
    } else {
      for (const char* q : {"q", "k", "v"}) copies.push_back(A + "." + q + "_conv1d.weight");
      copies.push_back(A + ".A_log");
      copies.push_back(A + ".dt_bias");
      copies.push_back(A + ".o_norm.weight");
    }
    if (moe) {
      copies.push_back(L + ".mlp.gate.weight");
      copies.push_back(L + ".mlp.gate.e_score_correction_bias");
    }
    for (auto& n : plain) copies.push_back(std::move(n));
  }
  std::vector<LinearGroup> head = {LinearGroup{"embed", {{P + "embed_tokens.weight", V}}, H}};
  if (!c.tie_word_embeddings) head.push_back(LinearGroup{"lm_head", {{"lm_head.weight", V}}, H});
  std::vector<std::string> plain_head = take(std::move(head));
  copies.push_back(P + "norm.weight");
  for (auto& n : plain_head) copies.push_back(std::move(n));
  return plan_text(
      packable, copies, [](std::string_view) { return false; },
      [](const LinearGroup&) { return std::optional<Layout>(); });
}

inline bool is_glm5_next(const std::string& dir) {
  auto text = read_file(dir + "/config.json");
  if (!text) return false;
  JsonParse config = parse_json(*text);
  if (!config.ok()) return false;
  const JsonValue* a = json_get(config.value, "architectures");
  if (!a || !a->is_array() || a->items.empty()) return false;
  const std::string* first = json_as_str(a->items.front());
  return first && *first == "Glm5NextForConditionalGeneration";
}

inline LinearGroup linear_group_of(const PackGroup& g) {
  LinearGroup out{g.name, {}, g.cols};
  for (const auto& m : g.members) out.members.emplace_back(m.name, m.rows);
  return out;
}

// The packable groups of an inventory as linear puts, then its whole copy list; an F32 copy
// is cast to BF16.
inline std::string inventory_plan_text(const std::vector<PackGroup>& inventory, const std::vector<TensorSpec>& plain,
                                       const Checkpoint& checkpoint,
                                       const std::function<std::optional<Layout>(const LinearGroup&)>& layout) {
  std::vector<LinearGroup> groups;
  for (const auto& g : inventory)
    if (g.packable()) groups.push_back(linear_group_of(g));
  std::vector<std::string> copies;
  for (const auto& t : plain) copies.push_back(t.name);
  return plan_text(
      groups, copies, [&](std::string_view name) { return is_f32_tensor(checkpoint, name); }, layout);
}

inline std::string qwen35_plan_text(const Qwen35Config& config, const Checkpoint& checkpoint) {
  return inventory_plan_text(qwen35_pack_groups(config), qwen35_plain_tensors(config), checkpoint,
                             [](const LinearGroup&) { return std::optional<Layout>(); });
}

// Each group's layout by the expert layout rule; none where it is the asked layout.
inline std::string nemotron_h_plan_text(const NemotronHConfig& config, Layout asked, const Checkpoint& checkpoint) {
  return inventory_plan_text(nh_pack_groups(config), nh_plain_tensors(config), checkpoint,
                             [asked](const LinearGroup& g) -> std::optional<Layout> {
                               auto own = nh_tensor_layout(asked, g.name);
                               if (own && *own == asked) return std::nullopt;
                               return own;
                             });
}

// The BF16 specs [rows, columns] of the pairs whose name, without its trailing ".weight"s, no
// pack of the set holds: what a pack directory stores plain.
inline std::vector<TensorSpec> unpacked_bf16_specs(const std::vector<std::pair<std::string, uint64_t>>& pairs,
                                                   uint64_t columns, const std::unordered_set<std::string>& packed) {
  std::vector<TensorSpec> out;
  for (const auto& [name, rows] : pairs) {
    std::string base = name;
    while (base.size() >= 7 && base.compare(base.size() - 7, 7, ".weight") == 0) base.resize(base.size() - 7);
    if (!packed.count(base)) out.push_back(TensorSpec{name, {rows, columns}, "BF16"});
  }
  return out;
}

// The family plan of the model in `dir`: Gemma 4 by its own plan; Qwen 3.5, Nemotron-H and
// GLM-5 Next by their inventories; every other model by the per-architecture plan.
inline FamilyPlan family_plan(const std::string& dir, Layout layout) {
  FamilyPlan family;
  auto gemma4 = read_config_gemma4(dir, false);
  family.gemma4 = gemma4.ok();
  family.plan_text = [dir, layout, gemma4]() -> Result<std::optional<std::string>, std::string> {
    if (gemma4) return std::optional<std::string>(gemma4_plan_text(*gemma4));
    std::optional<Glm5NextConfig> glm;
    if (is_glm5_next(dir)) {
      auto read = read_pack_config(dir);
      if (!read) return err(read.error());
      glm = std::move(*read);
    }
    auto qwen35 = read_config_qwen35(dir);
    auto nemotron = read_config_nh(dir);
    if (!qwen35 && !nemotron && !glm) return std::optional<std::string>();
    auto checkpoint = open_checkpoint(dir);
    if (!checkpoint) return err(checkpoint.error().text());
    if (qwen35) return std::optional<std::string>(qwen35_plan_text(*qwen35, *checkpoint));
    if (nemotron) return std::optional<std::string>(nemotron_h_plan_text(*nemotron, layout, *checkpoint));
    return std::optional<std::string>(glm5_next_plan_text(*glm));
  };
  return family;
}

}  // namespace pelk
