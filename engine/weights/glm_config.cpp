/*
 * Turns the configuration texts of a model directory into a Glm5NextConfig, or into an error text
 * for the first problem met. It settles the architecture and model types first, then each layer's
 * kind of attention and feed-forward, then the sizes of the parts, and last the values of the
 * whole model. Later steps lean on earlier ones: the layer count fixes the length of the per-layer
 * lists, and the finished lists decide which indexer and expert checks apply. Lookups in the text
 * model go mostly through a small helper that treats missing and null keys alike.
 */
#include "weights/glm_config.h"

#include "packer/json.h"
#include "packer/weights_config.h"
#include "weights/keys.h"

namespace pelk {

namespace {

// Holds references only, so the parsed JSON and the path must outlive it.
struct Keys {
  const JsonValue& t;
  const std::string& path;

  Result<uint64_t, std::string> required(std::string_view key) const { return config_u64(t, key, path); }
  // A missing key and an explicit null both give the fallback. A present value that is not an
  // unsigned integer is an error and is not replaced by the fallback.
  Result<uint64_t, std::string> optional(std::string_view key, uint64_t fallback) const {
    const JsonValue* v = json_get(t, key);
    if (!v || json_is_null(v)) return fallback;
    if (auto n = json_as_u64(*v)) return *n;
    return err(path + ": " + std::string(key) + ": not an integer");
  }
  Result<double, std::string> number(std::string_view key) const { return config_number(t, key, path); }
  Result<double, std::string> optional_number(std::string_view key, double fallback) const {
    const JsonValue* v = json_get(t, key);
    if (!v || json_is_null(v)) return fallback;
    return number(key);
  }
  // Missing or not a string passes; a string must be `text`.
  bool fails_text(std::string_view key, std::string_view text) const { return member_is_other_text(t, key, text); }
};

// Lists the zero-based indices whose flag equals `value`: flags {false, true, false} give {0, 2}
// for false and {1} for true. The order is ascending, which matters because the result is compared
// element by element with a list from the config.
std::vector<uint64_t> positions(const std::vector<bool>& flags, bool value) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i] == value) out.push_back(i);
  return out;
}

}  // namespace

Result<Glm5NextConfig, std::string> read_pack_config(const std::string& dir) {
  auto files = read_config_files(dir);
  if (!files) return err(std::move(files.error()));
  // A reference into `files`, which therefore has to stay alive and unmoved while `path` and `k`
  // are in use.
  const std::string& path = files->path_text;
  JsonParse parsed = parse_json(files->config);
  if (!parsed.ok()) return err(path + ": " + parsed.error);
  const JsonValue& top = parsed.value;

  std::string arch;
  bool is_glm = false;
  if (top.is_object()) {
    // Only the first entry counts. If the top is no object or the entry no string, `arch` stays
    // empty and the refusal below names an empty architecture.
    const JsonValue* a = json_get(top, "architectures");
    if (a && a->is_array() && !a->items.empty() && a->items[0].is_string()) {
      arch = a->items[0].text;
      is_glm = arch == "Glm5NextForConditionalGeneration";
    }
  }
  if (!is_glm) return err(path + ": " + arch + ": not a GLM-5.3-Flash model");
  // A missing model_type passes, since the architecture has already identified the model; only a
  // different string is refused.
  if (member_is_other_text(top, "model_type", "glm5_next"))
    return err(path + ": the model is " + debug_text_or_empty(json_get(top, "model_type")) +
               ", where GLM-5.3-Flash has glm5_next");
  const JsonValue* text = json_get(top, "text_config");
  if (!text) return err(path + ": no text_config");
  const JsonValue& t = *text;
  if (!member_is_text(t, "model_type", "glm5_next_text"))
    return err(path + ": the text model is " + debug_text_or_empty(json_get(t, "model_type")) +
               ", where GLM-5.3-Flash has glm5_next_text");
  const Keys k{t, path};

  if (k.fails_text("hidden_act", "silu")) return err(refusal(path, "an activation other than silu"));
  if (member_is_bool(t, "attention_bias", true)) return err(refusal(path, "biases in the attention"));
  if (member_is_bool(t, "mhc", false)) return err(refusal(path, "a model without its hyper-connections"));
  auto rope_dim = k.optional("qk_rope_head_dim", 0);
  if (!rope_dim) return err(rope_dim.error());
  if (*rope_dim != 0) return err(refusal(path, "a rotary in the latent attention"));

  Glm5NextConfig c;
  auto layers = k.required("num_hidden_layers");
  if (!layers) return err(layers.error());
  c.num_hidden_layers = *layers;
  auto heads = k.required("num_attention_heads");
  if (!heads) return err(heads.error());
  c.num_attention_heads = *heads;
  // Without its own key the KV head count equals the query head count, so the comparison below
  // then fails only for 0 heads.
  auto kv = k.optional("num_key_value_heads", *heads);
  if (!kv) return err(kv.error());
  if (*heads == 0 || *heads != *kv)
    return err(path + ": " + std::to_string(*heads) + " query heads to " + std::to_string(*kv) +
               " KV heads, where the latent attention has as many");

  // An array gives one entry a layer, and three of the accepted names all mean latent attention. A
  // missing value or one that is no array falls to the fixed pattern below.
  if (const JsonValue* types = json_get(t, "layer_types"); types && types->is_array()) {
    if (types->items.size() != *layers)
      return err(path + ": " + std::to_string(types->items.size()) + " layer_types for " + std::to_string(*layers) +
                 " layers");
    for (const JsonValue& m : types->items) {
      const std::string* s = json_as_str(m);
      if (s && *s == "linear_attention") {
        c.attention_layers.push_back(false);
      } else if (s && (*s == "full_attention" || *s == "indexed_attention" || *s == "deepseek_sparse_attention")) {
        c.attention_layers.push_back(true);
      } else {
        return err(path + ": a layer of type " + debug_some_string(m) +
                   ", where this model has linear_attention and deepseek_sparse_attention");
      }
    }
  } else {
    // Every fourth layer gets latent attention: of 8 layers, indices 3 and 7 become true and the
    // other six false.
    for (uint64_t i = 0; i < *layers; ++i) c.attention_layers.push_back(i % 4 == 3);
  }

  const JsonValue* linear = json_get(t, "linear_attn_config");
  const JsonValue* linear_object = linear && linear->is_object() ? linear : nullptr;
  if (linear_object) {
    // These lists repeat what attention_layers already holds, so they are only cross-checked and
    // set nothing. For {false, false, false, true}, kda_layers must be 0, 1, 2 and
    // full_attn_layers must be 3. A list that is absent or does not parse is passed over.
    for (auto [key, value] : {std::pair{"kda_layers", false}, {"full_attn_layers", true}}) {
      const JsonValue* m = json_get(*linear_object, key);
      if (!m) continue;
      std::optional<std::vector<uint64_t>> list = json_as_u64_list(*m);
      if (list && *list != positions(c.attention_layers, value))
        return err(path + ": linear_attn_config." + key + " is not the layers layer_types gives");
    }
  }

  // Used in two ways: as a cross-check when mlp_layer_types is an array, and as the source of the
  // layer kinds when it is not.
  std::optional<uint64_t> first_dense = member_u64(t, "first_k_dense_replace");
  if (const JsonValue* mlp = json_get(t, "mlp_layer_types"); mlp && mlp->is_array()) {
    if (mlp->items.size() != *layers)
      return err(path + ": " + std::to_string(mlp->items.size()) + " mlp_layer_types for " + std::to_string(*layers) +
                 " layers");
    for (const JsonValue& m : mlp->items) {
      const std::string* s = json_as_str(m);
      if (s && *s == "dense") {
        c.moe_layers.push_back(false);
      } else if (s && *s == "sparse") {
        c.moe_layers.push_back(true);
      } else {
        return err(path + ": a feed-forward of type " + debug_some_string(m) + ", where this model has dense and sparse");
      }
    }
    // With first_k_dense_replace 2 and 4 layers, the list has to read dense, dense, sparse,
    // sparse. The size check above keeps the index within moe_layers.
    if (first_dense)
      for (uint64_t i = 0; i < *layers; ++i)
        if (c.moe_layers[i] != (i >= *first_dense))
          return err(path + ": mlp_layer_types and first_k_dense_replace give other dense layers");
  } else {
    // Without either key, layers 0 to 2 are dense and the rest sparse, so a model of three layers
    // or fewer has no expert layer.
    const uint64_t kd = first_dense.value_or(3);
    for (uint64_t i = 0; i < *layers; ++i) c.moe_layers.push_back(i >= kd);
  }

  // The forget gate's lower bound.
  auto linear_bound = [&]() -> Result<double, std::string> { return k.optional_number("linear_lower_bound", -5.0); };
  // The bound is sought in gate_lower_bound of linear_attn_config, then in linear_lower_bound of
  // the text model, and is -5.0 if neither gives one. A safe_gate of false without an inner bound
  // is refused, because that gate has no bound to store.
  if (linear) {
    const JsonValue* bound = linear_object ? json_get(*linear_object, "gate_lower_bound") : nullptr;
    if (bound && !json_is_null(bound)) {
      auto x = config_number(*linear_object, "gate_lower_bound", path);
      if (!x) return err(x.error());
      c.linear_lower_bound = float(*x);
    } else if (linear_object && member_is_bool(*linear_object, "safe_gate", false)) {
      return err(refusal(path, "a forget gate without its lower bound"));
    } else {
      auto x = linear_bound();
      if (!x) return err(x.error());
      c.linear_lower_bound = float(*x);
    }
  } else {
    // Null has to be tested before linear_bound runs, which would turn it into the default -5.0.
    if (json_is_null(json_get(t, "linear_lower_bound")))
      return err(refusal(path, "a forget gate without its lower bound"));
    auto x = linear_bound();
    if (!x) return err(x.error());
    c.linear_lower_bound = float(*x);
  }

  // One size with the two places it can come from: `inner` is a key of linear_attn_config, `outer`
  // a key of the text model. `field` points into `c`, so the loop below writes the config
  // directly.
  struct LinearKey {
    const char* inner;
    const char* outer;
    uint64_t* field;
    uint64_t fallback;
  };
  for (const LinearKey& lk : {LinearKey{"num_heads", "linear_num_heads", &c.linear_num_heads, 64},
                              LinearKey{"head_dim", "linear_head_dim", &c.linear_head_dim, 128},
                              LinearKey{"short_conv_kernel_size", "linear_conv_kernel_dim", &c.linear_conv_kernel_dim, 4}}) {
    const JsonValue* inner = linear_object ? json_get(*linear_object, lk.inner) : nullptr;
    // The inner value wins: num_heads 32 inside and linear_num_heads 64 outside give 32. An inner
    // value that is not an integer is an error, not a reason to try the outer key.
    if (inner && !json_is_null(inner)) {
      std::optional<uint64_t> v = json_as_u64(*inner);
      if (!v) return err(path + ": linear_attn_config." + lk.inner + ": not an integer");
      *lk.field = *v;
    } else {
      auto v = k.optional(lk.outer, lk.fallback);
      if (!v) return err(v.error());
      *lk.field = *v;
    }
  }
  // The fallbacks replace only missing or null values, so an explicit 0 gets through the lookups
  // and is caught here.
  if (c.linear_num_heads == 0 || c.linear_head_dim == 0 || c.linear_conv_kernel_dim == 0)
    return err(path + ": Kimi delta attention of " + std::to_string(c.linear_num_heads) + " heads of " +
               std::to_string(c.linear_head_dim) + " channels, a convolution of " +
               std::to_string(c.linear_conv_kernel_dim) + " taps");

  for (auto [key, field] : {std::pair{"q_lora_rank", &c.q_lora_rank}, {"kv_lora_rank", &c.kv_lora_rank},
                            {"qk_nope_head_dim", &c.qk_nope_head_dim}, {"v_head_dim", &c.v_head_dim},
                            {"index_n_heads", &c.index_n_heads}, {"index_head_dim", &c.index_head_dim},
                            {"index_topk", &c.index_topk}, {"index_kpool", &c.index_kpool}}) {
    auto v = k.required(key);
    if (!v) return err(v.error());
    *field = *v;
  }
  c.index_kpool_always_select_tail = member_bool_or(t, "index_kpool_always_select_tail", true);
  // The test for 0 comes first because a remainder by 0 is undefined. An index_topk of 64 with an
  // index_kpool of 4 passes; 66 leaves 2 and is refused.
  if (c.index_kpool == 0 || c.index_topk % c.index_kpool != 0)
    return err(path + ": index_topk " + std::to_string(c.index_topk) + " does not divide by index_kpool " +
               std::to_string(c.index_kpool));

  if (const JsonValue* idx = json_get(t, "indexer_types"); idx && idx->is_array()) {
    if (idx->items.size() != *layers)
      return err(path + ": " + std::to_string(idx->items.size()) + " indexer_types for " + std::to_string(*layers) +
                 " layers");
    for (size_t i = 0; i < idx->items.size(); ++i) {
      // Entries of linear attention layers are ignored, whatever they hold. Both lists have one
      // entry a layer, so the index is valid in each.
      if (!c.attention_layers[i]) continue;
      const std::string* s = json_as_str(idx->items[i]);
      if (!s || *s != "full") return err(refusal(path, "a latent attention layer that shares another's indexer"));
    }
  }

  auto shared = k.optional("n_shared_experts", 1);
  if (!shared) return err(shared.error());
  for (auto [key, field] : {std::pair{"n_routed_experts", &c.n_routed_experts},
                            {"num_experts_per_tok", &c.num_experts_per_tok},
                            {"moe_intermediate_size", &c.moe_intermediate_size}}) {
    auto v = k.required(key);
    if (!v) return err(v.error());
    *field = *v;
  }
  // The shared experts count as one feed-forward of their summed width: 2 experts of 1024 give
  // 2048.
  c.shared_intermediate_size = c.moe_intermediate_size * *shared;
  auto scaling = k.number("routed_scaling_factor");
  if (!scaling) return err(scaling.error());
  c.routed_scaling_factor = float(*scaling);
  c.norm_topk_prob = member_bool_or(t, "norm_topk_prob", true);
  auto limit = k.optional_number("swiglu_limit", 10.0);
  if (!limit) return err(limit.error());
  c.swiglu_limit = float(*limit);

  // These limits concern the whole model, so the first expert layer triggers them and the break
  // ends the loop. A model with dense layers alone skips them, though the expert keys read above
  // are still required.
  for (bool moe : c.moe_layers) {
    if (!moe) continue;
    if (c.num_experts_per_tok == 0 || c.num_experts_per_tok > c.n_routed_experts)
      return err(path + ": " + std::to_string(c.num_experts_per_tok) + " experts a token of " +
                 std::to_string(c.n_routed_experts));
    auto group = k.optional("n_group", 1);
    if (!group) return err(group.error());
    if (*group != 1) return err(refusal(path, "group-limited routing"));
    auto topk_group = k.optional("topk_group", 1);
    if (!topk_group) return err(topk_group.error());
    if (*topk_group != 1) return err(refusal(path, "group-limited routing"));
    if (*shared == 0) return err(refusal(path, "mixture-of-experts layers without a shared expert"));
    if (k.fails_text("scoring_func", "sigmoid")) return err(refusal(path, "routing scores other than sigmoid"));
    if (k.fails_text("topk_method", "noaux_tc")) return err(refusal(path, "a selection other than noaux_tc"));
    if (k.fails_text("moe_router_dtype", "float32"))
      return err(refusal(path, "a router that is not computed in float32"));
    break;
  }

  auto hc = k.required("hc_mult");
  if (!hc) return err(hc.error());
  c.hc_mult = *hc;
  auto hc_eps = k.optional_number("hc_eps", 1e-6);
  if (!hc_eps) return err(hc_eps.error());
  c.hc_eps = float(*hc_eps);
  auto iters = k.optional("hc_sinkhorn_iters", 20);
  if (!iters) return err(iters.error());
  c.hc_sinkhorn_iters = *iters;
  if (c.hc_mult == 0) return err(path + ": hc_mult 0");

  // A missing or null entry leaves fp8_block_size empty. Otherwise the method must be fp8, a
  // string `fmt` must be e4m3, and the block size must be two nonzero numbers, kept in the order
  // given.
  if (const JsonValue* q = json_get(top, "quantization_config"); q && !json_is_null(q)) {
    if (!member_is_text(*q, "quant_method", "fp8"))
      return err(refusal(path, "a quantization of type " + debug_text_or_empty(json_get(*q, "quant_method"))));
    if (const JsonValue* fmt = json_get(*q, "fmt"); fmt && fmt->is_string() && fmt->text != "e4m3")
      return err(refusal(path, "FP8 of format " + fmt->text));
    const JsonValue* block = json_get(*q, "weight_block_size");
    std::optional<std::vector<uint64_t>> sizes = block ? json_as_u64_list(*block) : std::nullopt;
    if (!sizes || sizes->size() != 2 || (*sizes)[0] == 0 || (*sizes)[1] == 0)
      return err(path + ": an FP8 quantization with no weight_block_size of two sizes");
    c.fp8_block_size = std::pair{(*sizes)[0], (*sizes)[1]};
  }

  c.eos_token_ids = read_eos_token_ids(t, files->generation_view());
  // Runs only when the shared reader found no ids. The top level's key is tried only if the text
  // model lacks it, and only an array is taken here.
  if (c.eos_token_ids.empty()) {
    const JsonValue* eos = json_get(t, "eos_token_id");
    if (!eos) eos = json_get(top, "eos_token_id");
    if (eos && eos->is_array()) c.eos_token_ids = json_as_i64_list(eos->items);
  }
  for (auto [key, field] : {std::pair{"hidden_size", &c.hidden_size}, {"vocab_size", &c.vocab_size}}) {
    auto v = k.required(key);
    if (!v) return err(v.error());
    *field = *v;
  }
  auto eps = k.number("rms_norm_eps");
  if (!eps) return err(eps.error());
  c.rms_norm_eps = float(*eps);
  auto positions_max = k.required("max_position_embeddings");
  if (!positions_max) return err(positions_max.error());
  c.max_position_embeddings = *positions_max;
  // A key at the top level hides the one in the text model, even when it is not a bool. Anything
  // but a true bool counts as untied.
  const JsonValue* tie = json_get(top, "tie_word_embeddings");
  if (!tie) tie = json_get(t, "tie_word_embeddings");
  c.tie_word_embeddings = tie && tie->is_bool() && tie->boolean;
  auto inter = k.required("intermediate_size");
  if (!inter) return err(inter.error());
  c.intermediate_size = *inter;
  auto nextn = k.optional("num_nextn_predict_layers", 0);
  if (!nextn) return err(nextn.error());
  c.num_nextn_predict_layers = *nextn;
  const JsonValue* vision = json_get(top, "vision_config");
  c.has_vision_config = vision && !json_is_null(vision);
  return c;
}

}  // namespace pelk
