/*
 * Reads a model directory's configuration JSON into a Gemma4Config and derives from it the weight
 * matrices the model must have. The directory reader passes the texts to the parser, which refuses
 * at the first unsupported or missing setting, so a returned config has passed every check.
 * family_plan takes any such error to mean that the directory is not this family and tries the
 * others. The matrix list needs only the finished config, and leans on the layer kinds and head
 * sizes settled during parsing.
 */
#include "weights/gemma4_config.h"

#include <algorithm>

#include "base/saturating.h"
#include "packer/json.h"
#include "weights/keys.h"

namespace pelk {

namespace {

Result<uint64_t, std::string> required(const JsonValue& t, std::string_view key) {
  if (auto v = member_u64(t, key)) return *v;
  return err("config.json: no " + std::string(key));
}

// A null object is accepted so that a json_get result can be passed straight in; a missing key or
// a value that is not a number also yields the fallback, without an error.
double number_or(const JsonValue* object, std::string_view key, double fallback) {
  if (!object) return fallback;
  const JsonValue* v = json_get(*object, key);
  if (!v || !v->is_number()) return fallback;
  return json_as_f64(*v).value_or(fallback);
}

}  // namespace

Result<Gemma4Config, std::string> parse_config_gemma4(std::string_view config_text,
                                                      std::optional<std::string_view> generation_text,
                                                      bool draft_model) {
  JsonParse parsed = parse_json(config_text);
  if (!parsed.ok()) return err("config.json: " + parsed.error);
  const JsonValue& top = parsed.value;
  // The settings may sit under text_config or directly at the top level. `t` is whichever holds
  // them, while `top` is kept for the end-of-sequence lookup below.
  const JsonValue* text = top.is_object() ? json_get(top, "text_config") : nullptr;
  const JsonValue& t = text ? *text : top;

  const JsonValue* type = json_get(t, "model_type");
  const std::string* type_text = type ? json_as_str(*type) : nullptr;
  // A prefix match, so longer names that begin with "gemma4" pass too.
  if (!type_text || type_text->size() < 6 || !type_text->starts_with("gemma4"))
    return err("config.json: model_type " + (type_text ? *type_text : std::string()) + ", not Gemma 4");

  // gemma4_layer_tensors lists a single dense feed-forward per layer, so a model with expert
  // blocks would be described wrongly.
  if (member_is_bool(t, "enable_moe_block", true))
    return err(std::string("Gemma 4's mixture of experts (26B-A4B) is not in this engine yet"));
  auto nonzero = [&](std::string_view key) {
    std::optional<uint64_t> v = member_u64(t, key);
    return v && *v != 0;
  };
  // Zero counts as absent. A draft model may share key-value layers, but per-layer embeddings are
  // refused for it as well.
  if (nonzero("hidden_size_per_layer_input") || (!draft_model && nonzero("num_kv_shared_layers")))
    return err(std::string(
        "Gemma 4's E models (per-layer embeddings, shared key-value layers) are not in this engine yet"));

  Gemma4Config c;
  const JsonValue* types = json_get(t, "layer_types");
  if (!types || !types->is_array()) return err(std::string("config.json: no layer_types"));
  // File order is layer order: entry i later selects the head sizes of layer i.
  for (const JsonValue& m : types->items) {
    if (m.is_string() && m.text == "sliding_attention") {
      c.layer_kinds.push_back(Gemma4LayerKind::sliding);
    } else if (m.is_string() && m.text == "full_attention") {
      c.layer_kinds.push_back(Gemma4LayerKind::global);
    } else {
      return err("a layer type " + debug_some_string(m));
    }
  }

  const JsonValue* rope = json_get(t, "rope_parameters");
  if (!rope) return err(std::string("config.json: no rope_parameters"));
  c.sliding_rope_theta = number_or(json_get(*rope, "sliding_attention"), "rope_theta", 10000.0);
  const JsonValue* full = json_get(*rope, "full_attention");
  double factor = 1.0;
  bool proportional = false;
  // Without a full_attention entry the factor stays 1.0 and the rotary is not proportional, which
  // gives 256 pairs below.
  if (full) {
    c.global_rope_theta = number_or(full, "rope_theta", 1000000.0);
    factor = number_or(full, "partial_rotary_factor", 1.0);
    if (const JsonValue* kind = json_get(*full, "rope_type"); kind && kind->is_string()) {
      if (kind->text == "proportional") {
        proportional = true;
      } else if (kind->text != "default") {
        return err("global rotary " + kind->text + ": not supported");
      }
    }
  }

  auto head = required(t, "head_dim");
  if (!head) return err(head.error());
  // An absent global_head_dim takes head_dim's value and so fails the next check, since 256 / 256
  // is not 256 / 512.
  uint64_t global_head = member_u64(t, "global_head_dim").value_or(*head);
  if (*head != 256 || global_head != 512)
    return err("heads " + std::to_string(*head) + " / " + std::to_string(global_head) +
               ": this engine runs Gemma 4's 256 / 512");
  c.head_dim = *head;
  c.global_head_dim = global_head;

  c.attention_k_eq_v = member_bool_or(t, "attention_k_eq_v", false);
  auto kv = required(t, "num_key_value_heads");
  if (!kv) return err(kv.error());
  c.num_key_value_heads = *kv;
  // The separate global count is read only when keys serve as values; otherwise global layers use
  // the common count.
  c.num_global_key_value_heads = c.attention_k_eq_v ? member_u64(t, "num_global_key_value_heads").value_or(*kv) : *kv;

  const JsonValue* eos = top.is_object() ? json_get(top, "eos_token_id") : nullptr;
  if (!eos) eos = json_get(t, "eos_token_id");
  if (!eos) {
    // These defaults apply only when neither level has the key; a present value that yields no
    // integer leaves the list empty.
    c.eos_token_ids = {1, 106};
  } else if (eos->is_array()) {
    for (const JsonValue& m : eos->items)
      if (auto id = json_as_u64(m)) c.eos_token_ids.push_back(*id);
  } else if (auto id = json_as_u64(*eos)) {
    c.eos_token_ids.push_back(*id);
  }
  // Only an array adds ids here, and a text that fails to parse is ignored. With {1, 106} held,
  // [1, 106, 50] appends just 50.
  if (generation_text) {
    JsonParse generation = parse_json(*generation_text);
    const JsonValue* g = generation.ok() ? json_get(generation.value, "eos_token_id") : nullptr;
    if (g && g->is_array()) {
      for (const JsonValue& m : g->items) {
        std::optional<uint64_t> id = json_as_u64(m);
        if (id && std::find(c.eos_token_ids.begin(), c.eos_token_ids.end(), *id) == c.eos_token_ids.end())
          c.eos_token_ids.push_back(*id);
      }
    }
  }

  auto layers = required(t, "num_hidden_layers");
  if (!layers) return err(layers.error());
  // Equal counts guarantee that every layer has a kind.
  if (*layers != c.layer_kinds.size())
    return err(std::to_string(c.layer_kinds.size()) + " layer types for " + std::to_string(*layers) + " layers");
  c.num_hidden_layers = *layers;
  for (auto [key, field] : {std::pair{"hidden_size", &c.hidden_size}, {"num_attention_heads", &c.num_attention_heads},
                            {"intermediate_size", &c.intermediate_size}, {"vocab_size", &c.vocab_size}}) {
    auto v = required(t, key);
    if (!v) return err(v.error());
    *field = *v;
  }
  c.rms_norm_eps = float(number_or(&t, "rms_norm_eps", 1e-6));
  auto window = required(t, "sliding_window");
  if (!window) return err(window.error());
  c.sliding_window = *window;
  // 512 is the global head size enforced above, and two dimensions make one pair: a factor of 0.25
  // gives 128 / 2 = 64. The factor has no effect unless the type is proportional.
  c.global_rotary_pairs = proportional ? truncate_u64(factor * 512.0) / 2 : 256;
  c.final_logit_softcapping = float(number_or(&t, "final_logit_softcapping", 0.0));
  c.max_position_embeddings = member_u64(t, "max_position_embeddings").value_or(131072);
  c.weight_prefix = draft_model ? "model." : "model.language_model.";
  return c;
}

Result<Gemma4Config, std::string> read_config_gemma4(const std::string& dir, bool draft_model) {
  auto files = read_config_files(dir);
  if (!files) return err(std::move(files.error()));
  return parse_config_gemma4(files->config, files->generation_view(), draft_model);
}

// Each request names matrices of equal width, with their rows summed, then the columns. The
// grouping matches gemma4_plan_text, so the two should change together.
std::vector<MatrixRequest> gemma4_layer_tensors(const Gemma4Config& c) {
  // The attention projections and the feed-forward of each layer, sized by the layer's kind; the
  // sizes saturate, so that absurd figures read as too large rather than wrapping round.
  const auto add = saturating_add;
  const auto mul = saturating_mul;
  std::vector<MatrixRequest> groups;
  for (uint64_t i = 0; i < c.num_hidden_layers && i < c.layer_kinds.size(); ++i) {
    const std::string p = c.weight_prefix + "layers." + std::to_string(i);
    const bool global = c.layer_kinds[i] == Gemma4LayerKind::global;
    const uint64_t d = global ? c.global_head_dim : c.head_dim;
    const uint64_t kv = global ? c.num_global_key_value_heads : c.num_key_value_heads;
    const uint64_t q_rows = mul(c.num_attention_heads, d);
    // Here the keys are the values, so there is no v_proj and the key rows count once. With 8
    // heads, 4 key-value heads and size 512 that is 4096 + 2048 = 6144 rows, against 8192 with a
    // v_proj.
    if (global && c.attention_k_eq_v) {
      groups.push_back({{p + ".self_attn.q_proj.weight", p + ".self_attn.k_proj.weight"}, add(q_rows, mul(kv, d)), c.hidden_size});
    } else {
      groups.push_back({{p + ".self_attn.q_proj.weight", p + ".self_attn.k_proj.weight", p + ".self_attn.v_proj.weight"},
                        add(q_rows, mul(mul(2, kv), d)), c.hidden_size});
    }
    groups.push_back({{p + ".self_attn.o_proj.weight"}, c.hidden_size, q_rows});
    groups.push_back({{p + ".mlp.gate_proj.weight", p + ".mlp.up_proj.weight"}, mul(2, c.intermediate_size), c.hidden_size});
    groups.push_back({{p + ".mlp.down_proj.weight"}, c.hidden_size, c.intermediate_size});
  }
  groups.push_back({{c.weight_prefix + "embed_tokens.weight"}, c.vocab_size, c.hidden_size});
  return groups;
}

}  // namespace pelk
