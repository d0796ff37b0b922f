/*
 * Builds a Qwen35Config from a model directory, or an error text at the first setting that is
 * missing, inconsistent or not run by the engine. read_config_qwen35 loads the files, gives their
 * texts to parse_config_qwen35, which opens no file itself, and passes a good result on to
 * adjust_prefix_for_save. Parsing first settles which JSON object describes the text model, the
 * top level or its text_config, and reads nearly everything from there. Head counts are read
 * before the rotary size, and the layer count before the layer kinds, because the later values are
 * derived from the earlier ones or checked against them.
 */
#include "weights/qwen35.h"

#include "base/fs.h"
#include "packer/json.h"
#include "packer/weights_config.h"
#include "weights/keys.h"

namespace pelk {

namespace {

std::string text_of(std::string_view s) { return std::string(s); }

}  // namespace

Result<Qwen35Config, std::string> parse_config_qwen35(std::string_view config_text, std::string_view path_text,
                                                      std::optional<std::string_view> generation_text) {
  const std::string path(path_text);
  JsonParse parsed = parse_json(config_text);
  if (!parsed.ok()) return err(path + ": " + parsed.error);
  const JsonValue& top = parsed.value;

  // Only the first entry of the list counts. The name stays empty when the list is missing, empty
  // or starts with something other than a string, and the last branch below then refuses the
  // model.
  std::string arch;
  if (top.is_object()) {
    const JsonValue* a = json_get(top, "architectures");
    if (a && a->is_array() && !a->items.empty() && a->items[0].is_string()) arch = a->items[0].text;
  }
  Qwen35Config c;
  const JsonValue* text = &top;
  if (arch == "Qwen3_5ForCausalLM") {
    c.weight_prefix = "model.";
  } else if (arch == "Qwen3_5ForConditionalGeneration") {
    text = json_get(top, "text_config");
    if (!text) return err(path + ": no text_config");
    c.weight_prefix = "model.language_model.";
    c.nested_text_config = true;
  } else if (arch == "Qwen3_5MoeForCausalLM" || arch == "Qwen3_5MoeForConditionalGeneration") {
    return err(path + ": " + arch + ": a mixture of experts, which the engine runs after the dense Qwen3.5 models");
  } else {
    return err(path + ": " + arch + ": not a Qwen3.5 model");
  }
  const JsonValue& t = *text;

  if (!member_is_text(t, "model_type", "qwen3_5_text"))
    return err(path + ": the text model is " + debug_text_or_empty(json_get(t, "model_type")) +
               ", where a dense Qwen3.5 has qwen3_5_text");

  if (member_is_other_text(t, "hidden_act", "silu")) return err(refusal(path, "an activation other than silu"));
  if (member_is_bool(t, "attention_bias", true)) return err(refusal(path, "biases in the attention"));
  if (member_is_bool(t, "attn_output_gate", false)) return err(refusal(path, "attention without its output gate"));
  // A missing or non-string type passes. Swish and SiLU name the same function here, so both
  // spellings are accepted.
  if (const JsonValue* g = json_get(t, "output_gate_type"); g && g->is_string() && g->text != "silu" && g->text != "swish")
    return err(refusal(path, "a linear-attention output gate of type " + g->text));
  if (member_is_other_text(t, "mamba_ssm_dtype", "float32"))
    return err(refusal(path, "a linear-attention state other than float32"));
  // Null counts as no scaling. Any other value is refused, whatever it holds.
  if (const JsonValue* s = json_get(t, "rope_scaling"); s && !json_is_null(s)) return err(refusal(path, "rope scaling"));

  auto heads = config_u64(t, "num_attention_heads", path);
  if (!heads) return err(heads.error());
  auto kv = config_u64(t, "num_key_value_heads", path);
  if (!kv) return err(kv.error());
  std::optional<uint64_t> head_dim = member_u64(t, "head_dim");
  auto hidden = config_u64(t, "hidden_size", path);
  if (!hidden) return err(hidden.error());
  c.num_attention_heads = *heads;
  c.num_key_value_heads = *kv;
  c.hidden_size = *hidden;
  // Without a head_dim the width is split evenly over the heads: 4096 over 32 gives 128. The
  // divisor of 1 only keeps zero heads from dividing by zero on this line; the next check refuses
  // such a config.
  c.head_dim = head_dim ? *head_dim : *hidden / (*heads == 0 ? 1 : *heads);
  // Each KV head serves a whole number of query heads: 32 to 8 passes with groups of 4, 32 to 12
  // is refused. The zero tests stand first because the remainder divides by the KV count.
  if (*heads == 0 || *kv == 0 || *heads % *kv != 0)
    return err(path + ": " + std::to_string(*heads) + " query heads to " + std::to_string(*kv) + " KV heads");

  const JsonValue* rope = json_get(t, "rope_parameters");
  if (!rope) return err(path + ": no rope_parameters");
  if (const JsonValue* type = json_get(*rope, "rope_type"); type && type->is_string() && type->text != "default")
    return err(refusal(path, "rope of type " + type->text));
  // Gives a missing key its own message before config_number looks at the value.
  if (!json_get(*rope, "rope_theta")) return err(path + ": no rope_theta");
  auto theta = config_number(*rope, "rope_theta", path);
  if (!theta) return err(theta.error());
  c.rope_theta = *theta;
  // The share of a head's dims that the rotary turns, when the config names none.
  double factor = 0.25;
  if (const JsonValue* f = json_get(*rope, "partial_rotary_factor")) {
    std::optional<double> x = json_as_f64(*f);
    if (!x) return err(text_of("config.json: partial_rotary_factor: not a number"));
    factor = *x;
  }
  // A head of 128 at 0.25 gives 32 rotary dims. The rotary turns dims in pairs, so an odd count is
  // refused, as is zero or more than the head has.
  c.rotary_dim = truncate_u64(double(c.head_dim) * factor);
  if (c.rotary_dim < 1 || c.rotary_dim > c.head_dim || c.rotary_dim % 2 != 0)
    return err(path + ": a rotary of " + std::to_string(c.rotary_dim) + " of " + std::to_string(c.head_dim) + " dims");
  // The sections count pairs of dims, hence the doubling: 11, 11 and 10 add up to 32 and cover 64
  // rotary dims. A value that json_as_u64_list cannot read skips this check.
  if (const JsonValue* m = json_get(*rope, "mrope_section")) {
    if (auto list = json_as_u64_list(*m)) {
      uint64_t sum = 0;
      for (uint64_t v : *list) sum += v;
      if (sum * 2 != c.rotary_dim)
        return err(path + ": mrope_section " + u64_list_text(*list) + " does not cover the " +
                   std::to_string(c.rotary_dim) + " rotary dims");
    }
  }

  auto layers = config_u64(t, "num_hidden_layers", path);
  if (!layers) return err(layers.error());
  // Has to come before the loops below: without a layer_types list, the count alone decides how
  // many entries are pushed.
  if (auto refusal = layer_count_refusal(*layers, path)) return err(std::move(*refusal));
  c.num_hidden_layers = *layers;
  if (const JsonValue* types = json_get(t, "layer_types"); types && types->is_array()) {
    // Keeps attention_layers at exactly one entry per layer, as the other branch does by counting.
    if (types->items.size() != *layers)
      return err(path + ": " + std::to_string(types->items.size()) + " layer_types for " + std::to_string(*layers) +
                 " layers");
    for (const JsonValue& m : types->items) {
      if (m.is_string() && m.text == "full_attention") {
        c.attention_layers.push_back(true);
      } else if (m.is_string() && m.text == "linear_attention") {
        c.attention_layers.push_back(false);
      } else {
        return err(path + ": a layer of type " + debug_some_string(m));
      }
    }
  } else {
    // Layers are counted from one, so the default interval of 4 puts full attention at indices 3,
    // 7, 11 and so on, with linear attention between them.
    uint64_t interval = member_u64(t, "full_attention_interval").value_or(4);
    // Zero would divide by zero in the remainder below. Taken as 1, it makes every layer a full
    // attention layer.
    if (interval == 0) interval = 1;
    for (uint64_t i = 0; i < *layers; ++i) c.attention_layers.push_back((i + 1) % interval == 0);
  }

  auto lk = config_u64(t, "linear_num_key_heads", path);
  if (!lk) return err(lk.error());
  auto lv = config_u64(t, "linear_num_value_heads", path);
  if (!lv) return err(lv.error());
  // Value heads must be a whole multiple of the key heads, as 32 is of 16. Zero key heads are
  // caught first, since the remainder divides by them.
  if (*lk == 0 || *lv % *lk != 0)
    return err(path + ": " + std::to_string(*lv) + " linear-attention value heads to " + std::to_string(*lk) +
               " key heads");
  c.linear_num_key_heads = *lk;
  c.linear_num_value_heads = *lv;
  auto conv = config_u64(t, "linear_conv_kernel_dim", path);
  if (!conv) return err(conv.error());
  if (*conv == 0) return err(path + ": linear_conv_kernel_dim 0");
  c.linear_conv_kernel_dim = *conv;

  // The top level is asked only when the text model and the generation config give no ids. The
  // list can still end up empty, which is no error here.
  c.eos_token_ids = read_eos_token_ids(t, generation_text);
  if (c.eos_token_ids.empty()) c.eos_token_ids = read_eos_token_ids(top, std::nullopt);

  // A top-level value wins over the text model's, whatever its type. Anything but a JSON true
  // leaves the embeddings untied.
  const JsonValue* tie = json_get(top, "tie_word_embeddings");
  if (!tie) tie = json_get(t, "tie_word_embeddings");
  c.tie_word_embeddings = tie && tie->is_bool() && tie->boolean;

  // hidden_size was already needed above to derive head_dim; this second read of the same key
  // gives the same value.
  for (auto [key, field] : {std::pair{"hidden_size", &c.hidden_size}, {"intermediate_size", &c.intermediate_size},
                            {"vocab_size", &c.vocab_size}}) {
    auto v = config_u64(t, key, path);
    if (!v) return err(v.error());
    *field = *v;
  }
  if (!json_get(t, "rms_norm_eps")) return err(path + ": no rms_norm_eps");
  auto eps = config_number(t, "rms_norm_eps", path);
  if (!eps) return err(eps.error());
  c.rms_norm_eps = float(*eps);
  for (auto [key, field] : {std::pair{"max_position_embeddings", &c.max_position_embeddings},
                            {"linear_key_head_dim", &c.linear_key_head_dim},
                            {"linear_value_head_dim", &c.linear_value_head_dim}}) {
    auto v = config_u64(t, key, path);
    if (!v) return err(v.error());
    *field = *v;
  }
  c.mtp_num_hidden_layers = member_u64(t, "mtp_num_hidden_layers").value_or(0);
  return c;
}

// The names in the save outrank what config.json's architecture suggested, because names built
// from the longer prefix would not match its entries. A pelk.json that cannot be read or parsed,
// or has another format, leaves the config as it came.
Qwen35Config adjust_prefix_for_save(Qwen35Config config, const std::string& dir) {
  auto text = read_file(join_path(dir, "pelk.json"));
  if (!text) return config;
  JsonParse manifest = parse_json(*text);
  if (!manifest.ok() || !manifest.value.is_object()) return config;
  if (!member_is_text(manifest.value, "format", "pelk-v7")) return config;
  for (const char* key : {"packs", "tensors"}) {
    const JsonValue* members = json_get(manifest.value, key);
    if (!members || !members->is_object()) continue;
    for (const JsonMember& m : members->pairs) {
      // The first match settles it for the whole save. A name such as
      // model.language_model.layers.0 does not start this way and changes nothing.
      if (m.key.size() > 12 && m.key.starts_with("model.layers.")) {
        config.weight_prefix = "model.";
        // Cleared together with the prefix so that the two keep agreeing as parse_config_qwen35
        // sets them, where the flag goes with the longer prefix.
        config.nested_text_config = false;
        return config;
      }
    }
  }
  return config;
}

Result<Qwen35Config, std::string> read_config_qwen35(const std::string& dir) {
  auto files = read_config_files(dir);
  if (!files) return err(std::move(files.error()));
  auto c = parse_config_qwen35(files->config, files->path_text, files->generation_view());
  if (!c) return c;
  return adjust_prefix_for_save(std::move(*c), dir);
}

}  // namespace pelk
