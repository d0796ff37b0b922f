/*
 * Reads a directory's config.json as a qwen4_exp model and returns a Qwen4xConfig, or an error at
 * the first setting that is missing, malformed or outside the shapes accepted here. Integers come
 * mostly from text_config through Keys, which separates required keys from those with a default,
 * while the rotary settings are looked up in rope_parameters first. The checks at the end of the
 * function compare several values with each other, so a new field that takes part in them has to
 * be read before that point. The n-gram block likewise depends on the layer kinds having been
 * filled in.
 */
#include "weights/qwen4x_config.h"

#include "packer/json.h"
#include "packer/weights_config.h"
#include "weights/keys.h"

namespace pelk {

namespace {

// Reads unsigned integers from one JSON object with the same error texts for each key. It holds
// references, so the parsed JSON and the path string must outlive it.
struct Keys {
  const JsonValue& t;
  const std::string& path;

  // Missing or null: "no"; anything but an unsigned integer: "not an integer".
  Result<uint64_t, std::string> required(std::string_view key) const {
    const JsonValue* v = json_get(t, key);
    if (!v || json_is_null(v)) return err(path + ": no " + std::string(key));
    if (auto n = json_as_u64(*v)) return *n;
    return err(path + ": " + std::string(key) + ": not an integer");
  }
  // The fallback stands in only for a missing or null key. A value that is present but unusable,
  // such as -1, is an error and does not quietly become the default.
  Result<uint64_t, std::string> or_default(std::string_view key, uint64_t fallback) const {
    const JsonValue* v = json_get(t, key);
    if (!v || json_is_null(v)) return fallback;
    if (auto n = json_as_u64(*v)) return *n;
    return err(path + ": " + std::string(key) + ": not an integer");
  }
};

}  // namespace

Result<Qwen4xConfig, std::string> read_config_qwen4x(const std::string& dir) {
  auto files = read_config_files(dir);
  if (!files) return err(std::move(files.error()));
  // Refers into files, which lives until the function returns; Keys below holds a reference to the
  // same string.
  const std::string& path = files->path_text;
  JsonParse parsed = parse_json(files->config);
  if (!parsed.ok()) return err(path + ": " + parsed.error);
  const JsonValue& top = parsed.value;
  if (!top.is_object() || !member_is_text(top, "model_type", "qwen4_exp")) return err(path + ": not a qwen4_exp model");
  const JsonValue* text = json_get(top, "text_config");
  if (!text) return err(path + ": no text_config");
  const JsonValue& t = *text;
  const Keys k{t, path};

  if (member_is_other_text(t, "hidden_act", "silu")) return err(refusal(path, "an activation other than silu"));
  if (member_is_bool(t, "attention_bias", true)) return err(refusal(path, "biases in the attention"));

  Qwen4xConfig c;
  auto layers = k.required("num_hidden_layers");
  if (!layers) return err(layers.error());
  // The count drives the loops below, so it is vetted before they use it.
  if (auto refusal = layer_count_refusal(*layers, path)) return err(std::move(*refusal));
  c.num_hidden_layers = *layers;
  if (const JsonValue* types = json_get(t, "layer_types"); types && types->is_array()) {
    if (types->items.size() != *layers)
      return err(path + ": " + std::to_string(types->items.size()) + " layer_types for " + std::to_string(*layers) +
                 " layers");
    for (const JsonValue& m : types->items) {
      // Both kinds become true, so the config keeps no record of which of the two names a layer
      // had.
      if (m.is_string() && (m.text == "full_attention" || m.text == "indexed_attention")) {
        c.attention_layers.push_back(true);
      } else if (m.is_string() && m.text == "linear_attention") {
        c.attention_layers.push_back(false);
      } else {
        return err(path + ": a layer of type " + debug_some_string(m));
      }
    }
  } else {
    uint64_t interval = member_u64(t, "full_attention_interval").value_or(4);
    // An interval of 0 places no attention layer anywhere; the engine needs one rule per layer.
    if (interval == 0) return err(path + ": full_attention_interval 0, which places no layer");
    // Counted from one: an interval of 4 gives attention to the layers at indices 3, 7, 11 and so
    // on.
    for (uint64_t i = 0; i < *layers; ++i) c.attention_layers.push_back((i + 1) % interval == 0);
  }

  const JsonValue* rope = json_get(t, "rope_parameters");
  // A rope_parameters that is not an object, such as null, counts as absent, and the lookups go to
  // text_config itself.
  if (rope && !rope->is_object()) rope = nullptr;
  // Looks in rope_parameters first and then for the same key in the text model. A null in the
  // first counts as missing, but a null in the second is returned as it is, for the caller to
  // judge.
  auto pick = [&](std::string_view key) -> const JsonValue* {
    if (rope) {
      const JsonValue* v = json_get(*rope, key);
      if (v && !json_is_null(v)) return v;
    }
    return json_get(t, key);
  };
  const JsonValue* theta = pick("rope_theta");
  if (!theta) return err(path + ": no rope_theta");
  std::optional<double> theta_value = json_as_f64(*theta);
  if (!theta_value) return err(std::string("config.json: rope_theta: not a number"));
  c.rope_theta = *theta_value;
  // Without a factor the whole head would turn. The checks at the end want a head of 256 and a
  // rotary of at most 128, so a factor of 0.5 gives 256 x 0.5 = 128, the largest rotary accepted,
  // and the default of 1.0 gives 256 and is refused.
  double factor = 1.0;
  if (const JsonValue* f = pick("partial_rotary_factor")) {
    std::optional<double> x = json_as_f64(*f);
    if (!x) return err(std::string("config.json: partial_rotary_factor: not a number"));
    factor = *x;
  }
  if (rope) {
    const JsonValue* type = json_get(*rope, "rope_type");
    if (type && type->is_string() && type->text != "default") return err(refusal(path, "a rotary other than the default"));
  }

  auto head = k.required("head_dim");
  if (!head) return err(head.error());
  c.head_dim = *head;
  c.rotary_dim = truncate_u64(double(*head) * factor);
  // Another gate type, or none, leaves this false and is not an error here.
  c.sigmoid_output_gate = member_is_text(t, "output_gate_type", "sigmoid");

  // A missing or unreadable list stays empty, which means a model without an n-gram embedding.
  std::vector<uint64_t> ple;
  if (const JsonValue* ids = json_get(t, "ple_layer_ids"))
    if (auto list = json_as_u64_list(*ids)) ple = *list;
  if (ple.size() > 1) return err(refusal(path, "n-gram embeddings at more than one layer"));
  if (ple.size() == 1) {
    const uint64_t id = ple[0];
    // Ids count from one. With attention at every fourth layer, id 3 is layer 2 and passes, while
    // id 4 is layer 3, an attention layer, and is refused. The order of the tests matters: id 0
    // would wrap in id - 1, and the index must be in range before attention_layers is read.
    if (id == 0 || id - 1 >= c.attention_layers.size() || c.attention_layers[id - 1])
      return err(path + ": ple_layer_ids " + std::to_string(id) + ": not a linear attention layer");
    Qwen4xNgram n;
    n.layer = id - 1;
    auto size = k.or_default("ngram_size", 3);
    if (!size) return err(size.error());
    auto heads = k.or_default("heads_per_ngram", 8);
    if (!heads) return err(heads.error());
    auto hidden = k.required("hidden_size");
    if (!hidden) return err(hidden.error());
    // By default the embedding is as wide as the model, which is why hidden_size is read here,
    // ahead of the loop that fills c.hidden_size.
    auto dim = k.or_default("ple_embed_dim", *hidden);
    if (!dim) return err(dim.error());
    n.ngram_size = *size;
    n.heads_per_ngram = *heads;
    n.ple_embed_dim = *dim;
    // One set of heads for each n-gram length from 2 up to ngram_size: a size of 3 with 8 heads
    // gives 2 x 8 = 16, so an embedding of 1024 leaves 64 per head. The size test keeps size - 1
    // from wrapping at 0, and the zero test below keeps the remainder from dividing by zero.
    const uint64_t product = *size >= 1 ? (*size - 1) * *heads : 0;
    if (*size < 2 || *heads < 1 || product == 0 || *dim % product != 0)
      return err(path + ": an n-gram embedding of " + std::to_string(*dim) + " over " + std::to_string(product) +
                 " heads");
    auto conv = k.or_default("ple_conv_kernel_size", 4);
    if (!conv) return err(conv.error());
    n.ple_conv_kernel_size = *conv;
    c.ngram = n;
  }

  // The text model must name an end token itself, as a number or as the first entry of a list,
  // even when the generation config has ids of its own.
  const JsonValue* eos = json_get(t, "eos_token_id");
  std::optional<uint64_t> first_eos;
  if (eos && eos->is_number()) first_eos = json_as_u64(*eos);
  if (eos && eos->is_array() && !eos->items.empty()) first_eos = json_as_u64(eos->items[0]);
  if (!first_eos) return err(path + ": no eos_token_id");
  c.eos_token_id = uint32_t(*first_eos);
  c.eos_token_ids = read_eos_token_ids(t, files->generation_view());
  // Keeps the list from being empty, as the struct promises its users.
  if (c.eos_token_ids.empty()) c.eos_token_ids = {int64_t(c.eos_token_id)};

  // The flat key wins over the mtp object whenever it is not null. A value that is not an unsigned
  // integer counts as no such layers and is not reported.
  if (const JsonValue* m = json_get(t, "mtp_num_hidden_layers"); m && !json_is_null(m)) {
    c.mtp_num_hidden_layers = json_as_u64(*m).value_or(0);
  } else if (const JsonValue* mtp = json_get(t, "mtp")) {
    c.mtp_num_hidden_layers = member_u64(*mtp, "num_hidden_layers").value_or(0);
  }

  for (auto [key, field] : {std::pair{"hidden_size", &c.hidden_size}, {"vocab_size", &c.vocab_size}}) {
    auto v = k.required(key);
    if (!v) return err(v.error());
    *field = *v;
  }
  const JsonValue* eps = json_get(t, "rms_norm_eps");
  if (!eps || json_is_null(eps)) return err(path + ": no rms_norm_eps");
  std::optional<double> eps_value = json_as_f64(*eps);
  if (!eps_value) return err(std::string("config.json: rms_norm_eps: not a number"));
  c.rms_norm_eps = float(*eps_value);

  // One row per plain integer setting. An empty fallback makes the key required. The pointers lead
  // into c, so the table is only good while c stays in place.
  struct Field {
    const char* key;
    uint64_t* field;
    std::optional<uint64_t> fallback;
  };
  const Field fields[] = {{"max_position_embeddings", &c.max_position_embeddings, std::nullopt},
                          {"linear_num_key_heads", &c.linear_num_key_heads, std::nullopt},
                          {"linear_num_value_heads", &c.linear_num_value_heads, std::nullopt},
                          {"linear_conv_kernel_dim", &c.linear_conv_kernel_dim, 4},
                          {"num_attention_heads", &c.num_attention_heads, std::nullopt},
                          {"num_key_value_heads", &c.num_key_value_heads, std::nullopt},
                          {"indexer_n_heads", &c.indexer_n_heads, std::nullopt},
                          {"indexer_head_dim", &c.indexer_head_dim, std::nullopt},
                          {"indexer_budget", &c.indexer_budget, std::nullopt},
                          {"indexer_compress_ratio", &c.indexer_compress_ratio, std::nullopt},
                          {"hc_count", &c.hc_count, 4},
                          {"hc_lowrank", &c.hc_lowrank, 320},
                          {"num_experts", &c.num_experts, std::nullopt},
                          {"num_experts_per_tok", &c.num_experts_per_tok, std::nullopt},
                          {"moe_intermediate_size", &c.moe_intermediate_size, std::nullopt},
                          {"shared_expert_intermediate_size", &c.shared_expert_intermediate_size, std::nullopt}};
  for (const Field& f : fields) {
    auto v = f.fallback ? k.or_default(f.key, *f.fallback) : k.required(f.key);
    if (!v) return err(v.error());
    *f.field = *v;
  }
  c.norm_topk_prob = member_bool_or(t, "norm_topk_prob", true);

  // These three have no field in the config. They are read only so that the checks below can
  // refuse a value other than the fixed one.
  auto key_dim = k.or_default("linear_key_head_dim", 128);
  if (!key_dim) return err(key_dim.error());
  auto value_dim = k.or_default("linear_value_head_dim", 128);
  if (!value_dim) return err(value_dim.error());
  auto indexer_kv = k.or_default("indexer_kv_heads", 1);
  if (!indexer_kv) return err(indexer_kv.error());

  // Zero key heads are tested before the remainder that divides by them.
  if (*key_dim != 128 || *value_dim != 128 || c.linear_conv_kernel_dim != 4 || c.linear_num_key_heads == 0 ||
      c.linear_num_value_heads % c.linear_num_key_heads != 0)
    return err(refusal(path, "Gated DeltaNet heads other than 128 channels with a convolution of 4"));
  // At most 16 query heads may share one key-value head: 32 over 2 passes, 64 over 2 is refused.
  // The zero test has to stay ahead of the remainder and the division.
  if (c.head_dim != 256 || c.num_key_value_heads == 0 || c.num_attention_heads % c.num_key_value_heads != 0 ||
      c.num_attention_heads / c.num_key_value_heads > 16 || c.rotary_dim > 128 || c.rotary_dim % 2 != 0)
    return err(refusal(path, "attention of " + std::to_string(c.num_attention_heads) + " heads of " +
                                 std::to_string(c.head_dim) + " over " + std::to_string(c.num_key_value_heads) +
                                 " key-value heads, a rotary of " + std::to_string(c.rotary_dim)));
  // The budget must be a whole number of blocks of 4, from 4 to 4096, so 1022 is refused. The
  // rotary must also fit in the indexer's own head.
  if (c.indexer_head_dim != 128 || *indexer_kv != 1 || c.indexer_compress_ratio != 4 || c.indexer_budget < 1 ||
      c.indexer_budget > 4096 || c.indexer_budget % 4 != 0 || c.rotary_dim > c.indexer_head_dim)
    return err(refusal(path, "an indexer other than one key head of 128 over blocks of 4 tokens"));
  // The width comes in steps of 64: 2560 is 40 steps and passes, 2000 is refused.
  if (c.hc_count != 4 || c.hidden_size > 4096 || c.hidden_size % 64 != 0)
    return err(refusal(path, std::to_string(c.hc_count) + " streams of " + std::to_string(c.hidden_size)));
  // Applies only when a layer has an n-gram embedding; the defaults of 3 and 4 used above satisfy
  // it.
  if (c.ngram && (c.ngram->ngram_size != 3 || c.ngram->ple_conv_kernel_size != 4))
    return err(refusal(path, "an n-gram embedding other than bigrams and trigrams with a convolution of 4"));
  return c;
}

}  // namespace pelk
