// The body of the engine cache's packing thread: finds MODEL's snapshot (its directory, or
// the Hub cache's snapshot of ORG/NAME), learns its family from the weights layer's
// configuration readers, and packs it with the pack driver. The readers and the Hub cache
// belong to the engine program, so this part of the driver is compiled with its callers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "model_gemma4_config.h"
#include "packer/json.h"
#include "packer/save_driver.h"
#include "packer/save_plan.h"
#include "store.h"
#include "weights_inventory.h"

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

inline LinearGroup linear_group_of(const PackGroup& g) {
  LinearGroup out{g.name, {}, g.cols};
  for (const auto& m : g.members) out.members.emplace_back(m.name, m.rows);
  return out;
}

// The family plan of the model in `dir`: Gemma 4 by its own plan; Qwen 3.5 and Nemotron-H by
// their inventories; every other model by the per-architecture plan.
inline FamilyPlan family_plan(const std::string& dir, Layout layout) {
  FamilyPlan family;
  auto gemma4 = read_config_gemma4(dir, false);
  family.gemma4 = gemma4.ok();
  family.plan_text = [dir, layout, gemma4]() -> Result<std::optional<std::string>, std::string> {
    if (gemma4) return std::optional<std::string>(gemma4_plan_text(*gemma4));
    auto qwen35 = read_config_qwen35(dir);
    auto nemotron = read_config_nh(dir);
    if (!qwen35 && !nemotron) return std::optional<std::string>();
    auto checkpoint = open_checkpoint(dir);
    if (!checkpoint) return err(checkpoint.error().text());
    const Checkpoint& ck = *checkpoint;
    auto cast = [&ck](std::string_view name) { return is_f32_tensor(ck, name); };
    std::vector<LinearGroup> groups;
    std::vector<std::string> copies;
    std::function<std::optional<Layout>(const LinearGroup&)> chooser = [](const LinearGroup&) {
      return std::optional<Layout>();
    };
    if (qwen35) {
      for (const auto& g : qwen35_pack_groups(*qwen35))
        if (g.packable()) groups.push_back(linear_group_of(g));
      for (const auto& t : qwen35_plain_tensors(*qwen35)) copies.push_back(t.name);
    } else {
      for (const auto& g : nh_pack_groups(*nemotron))
        if (g.packable()) groups.push_back(linear_group_of(g));
      for (const auto& t : nh_plain_tensors(*nemotron)) copies.push_back(t.name);
      chooser = [layout](const LinearGroup& g) -> std::optional<Layout> {
        auto own = nh_tensor_layout(layout, g.name);
        if (own && *own == layout) return std::nullopt;
        return own;
      };
    }
    return std::optional<std::string>(plan_text(groups, copies, cast, chooser));
  };
  return family;
}

inline std::optional<std::string> pack_model_task(const std::string& model, const std::filesystem::path& out,
                                                  Layout layout) {
  auto source = find_cached_snapshot(model);
  if (!source) return source.error();
  SnapshotRecord snapshot{source->dir.string(), model, source->revision};
  return pack_model(snapshot, out.string(), layout, family_plan(snapshot.dir, layout));
}

}  // namespace pelk
