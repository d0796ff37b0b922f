/*
 * Turns the text of a config.json into a NemotronHConfig, or into one line of text saying why the
 * model is refused. read_config_nh fetches the files of a directory and parse_config_nh does the
 * judging. The checks run from the family, through settings the engine does not run, to the layer
 * pattern and the figures, and the first that fails ends the reading, so their order decides which
 * refusal is seen. The zero tests on head and group counts stand before the divisions that use
 * them.
 */
#include "weights/nemotron_config.h"

#include "base/utf8.h"
#include "packer/json.h"
#include "packer/weights_config.h"
#include "weights/keys.h"

namespace pelk {

namespace {

// The debug form of one character: 'x', with the escapes of a character literal.
std::string debug_char(std::string_view ch) {
  if (ch == "'") return "'\\''";
  if (ch == "\\") return "'\\\\'";
  if (ch == "\n") return "'\\n'";
  if (ch == "\t") return "'\\t'";
  if (ch == "\r") return "'\\r'";
  if (ch.size() == 1 && (unsigned char)ch[0] < 0x20) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", (unsigned)(unsigned char)ch[0]);
    return buf;
  }
  return "'" + std::string(ch) + "'";
}

// The byte length of the UTF-8 sequence starting at `s[0]` (1 for a stray byte).
size_t utf8_length(std::string_view s) {
  // The text must not be empty, as its first byte is read unchecked; the caller's loop tests that.
  unsigned char b = s[0];
  // The top bits of the first byte give the length: 110 (6) is two bytes, 1110 (14) three, 11110
  // (30) four. Byte 0xC3 shifted by 5 is 6, so two.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is clamped to what is left, so the caller does not
  // step past the end.
  return std::min(n, s.size());
}

}  // namespace

// The path goes into messages and nothing is opened here, so the text may come from anywhere.
// Absent generation text is allowed.
Result<NemotronHConfig, std::string> parse_config_nh(std::string_view config_text, std::string_view path_text,
                                                     std::optional<std::string_view> generation_text) {
  const std::string path(path_text);
  JsonParse parsed = parse_json(config_text);
  if (!parsed.ok()) return err(path + ": " + parsed.error);
  const JsonValue& c = parsed.value;

  // Stays empty when architectures is missing, empty or does not start with a string, and the
  // refusal below then shows an empty name. The first entry alone decides.
  std::string arch;
  bool is_nh = false;
  if (c.is_object()) {
    const JsonValue* a = json_get(c, "architectures");
    if (a && a->is_array() && !a->items.empty() && a->items[0].is_string()) {
      arch = a->items[0].text;
      is_nh = arch == "NemotronHForCausalLM";
    }
  }
  if (!is_nh) return err(path + ": " + arch + ": not a NemotronH model");
  if (member_is_other_text(c, "model_type", "nemotron_h"))
    return err(path + ": the model is " + debug_text_or_empty(json_get(c, "model_type")) +
               ", where a NemotronH has nemotron_h");

  if (member_is_other_text(c, "mamba_hidden_act", "silu"))
    return err(refusal(path, "a Mamba-2 activation other than silu"));
  if (member_is_other_text(c, "mlp_hidden_act", "relu2"))
    return err(refusal(path, "an expert activation other than relu2"));
  for (const char* key : {"use_bias", "mlp_bias", "attention_bias", "mamba_proj_bias"})
    if (member_is_bool(c, key, true)) return err(refusal(path, std::string("biases (") + key + ")"));
  // The reverse of the biases above: there true is refused, here false.
  if (member_is_bool(c, "use_conv_bias", false)) return err(refusal(path, "a convolution without its bias"));
  // A null window counts as no window.
  if (const JsonValue* w = json_get(c, "sliding_window"); w && !json_is_null(w))
    return err(refusal(path, "a sliding window"));
  if (member_is_other_text(c, "mamba_ssm_cache_dtype", "float32"))
    return err(refusal(path, "a Mamba-2 state other than float32"));

  NemotronHConfig h;
  // A pattern string wins over the lists, one character a layer: "ME*" gives a Mamba-2, an expert
  // and an attention layer. A pattern that is not a string is passed over for the lists below.
  if (const JsonValue* p = json_get(c, "hybrid_override_pattern"); p && p->is_string()) {
    std::string_view rest = p->text;
    while (!rest.empty()) {
      // A whole character is taken, not a byte, so that the refusal can show an unexpected one in
      // full.
      size_t n = utf8_length(rest);
      std::string_view ch = rest.substr(0, n);
      rest.remove_prefix(n);
      if (ch == "M") {
        h.layer_kinds.push_back(NhLayerKind::mamba);
      } else if (ch == "*") {
        h.layer_kinds.push_back(NhLayerKind::attention);
      } else if (ch == "E") {
        h.layer_kinds.push_back(NhLayerKind::moe);
      } else {
        return err(path + ": a layer " + debug_char(ch) + " in hybrid_override_pattern, where this model has M, * and E");
      }
    }
  } else {
    const JsonValue* list = json_get(c, "layers_block_type");
    // The second name is tried when the first is absent; a first one that is not an array is
    // refused, not replaced.
    if (!list) list = json_get(c, "layer_types");
    if (!list || !list->is_array()) return err(path + ": no hybrid_override_pattern");
    for (const JsonValue& m : list->items) {
      // In this spelling linear_attention stands for the Mamba-2 layers.
      if (m.is_string() && m.text == "linear_attention") {
        h.layer_kinds.push_back(NhLayerKind::mamba);
      } else if (m.is_string() && m.text == "full_attention") {
        h.layer_kinds.push_back(NhLayerKind::attention);
      } else if (m.is_string() && m.text == "moe") {
        h.layer_kinds.push_back(NhLayerKind::moe);
      } else {
        return err(path + ": a layer of type " + debug_some_string(m) +
                   ", where this model has linear_attention, full_attention and moe");
      }
    }
  }
  // The pattern sets the layer count and the stated number only has to agree with it: three layers
  // beside a stated 4 are refused, while without a stated number three stand. An empty pattern is
  // refused either way.
  std::optional<uint64_t> stated_layers = member_u64(c, "num_hidden_layers");
  if (h.layer_kinds.empty() || (stated_layers && *stated_layers != h.layer_kinds.size()))
    return err(path + ": " + std::to_string(h.layer_kinds.size()) + " layers in the pattern, num_hidden_layers " +
               (stated_layers ? "Some(" + std::to_string(*stated_layers) + ")" : std::string("None")));
  h.num_hidden_layers = h.layer_kinds.size();

  // Reads a required integer into its field, returning the refusal text, or nothing on success.
  // The field keeps its value on failure.
  auto need = [&](std::string_view key, uint64_t& field) -> std::optional<std::string> {
    auto v = config_u64(c, key, path);
    if (!v) return v.error();
    field = *v;
    return std::nullopt;
  };
  for (auto [key, field] : {std::pair{"mamba_num_heads", &h.mamba_num_heads}, {"mamba_head_dim", &h.mamba_head_dim},
                            {"n_groups", &h.n_groups}})
    if (auto e = need(key, *field)) return err(*e);
  // The zero tests come first so that the remainder never divides by 0. 128 heads to 8 groups
  // pass, 128 to 6 do not.
  if (h.mamba_num_heads == 0 || h.n_groups == 0 || h.mamba_num_heads % h.n_groups != 0)
    return err(path + ": " + std::to_string(h.mamba_num_heads) + " Mamba-2 heads to " + std::to_string(h.n_groups) +
               " groups");
  for (auto [key, field] : {std::pair{"num_attention_heads", &h.num_attention_heads},
                            {"num_key_value_heads", &h.num_key_value_heads}})
    if (auto e = need(key, *field)) return err(*e);
  // Each KV head must serve the same number of query heads: 32 to 8 gives 4 each. Refusing 0 query
  // heads here also guards the division for head_dim below.
  if (h.num_attention_heads == 0 || h.num_key_value_heads == 0 || h.num_attention_heads % h.num_key_value_heads != 0)
    return err(path + ": " + std::to_string(h.num_attention_heads) + " query heads to " +
               std::to_string(h.num_key_value_heads) + " KV heads");
  std::optional<uint64_t> head_dim = member_u64(c, "head_dim");
  if (auto e = need("hidden_size", h.hidden_size)) return err(*e);
  // A stated head_dim need not equal hidden_size over the heads. Without one, 4096 over 32 heads
  // gives 128, any remainder being dropped.
  h.head_dim = head_dim ? *head_dim : h.hidden_size / h.num_attention_heads;

  for (auto [key, field] : {std::pair{"n_routed_experts", &h.n_routed_experts},
                            {"num_experts_per_tok", &h.num_experts_per_tok},
                            {"moe_intermediate_size", &h.moe_intermediate_size},
                            {"moe_shared_expert_intermediate_size", &h.moe_shared_expert_intermediate_size}})
    if (auto e = need(key, *field)) return err(*e);
  // Null is taken like an absent field and leaves 0, which is refused further down only if the
  // pattern has an expert layer.
  if (const JsonValue* l = json_get(c, "moe_latent_size"); l && !json_is_null(l)) {
    std::optional<uint64_t> v = json_as_u64(*l);
    if (!v) return err(path + ": moe_latent_size: not an integer");
    h.moe_latent_size = *v;
  }
  // An absent factor keeps the default of 1; a null one is refused, since it is no number.
  if (const JsonValue* f = json_get(c, "routed_scaling_factor")) {
    std::optional<double> x = json_as_f64(*f);
    if (!f->is_number() || !x) return err(std::string("config.json: routed_scaling_factor: not a number"));
    h.routed_scaling_factor = float(*x);
  }
  h.norm_topk_prob = member_bool_or(c, "norm_topk_prob", true);

  // The expert figures matter only to a pattern with an expert layer. They hold for the whole
  // model, so the first such layer settles them and the loop ends.
  for (NhLayerKind k : h.layer_kinds) {
    if (k != NhLayerKind::moe) continue;
    if (h.moe_latent_size == 0) return err(refusal(path, "mixture-of-experts layers without a latent projection"));
    // A token must go to at least one expert and to no more than there are: of 64 experts, 1 to 64
    // pass and 65 is refused.
    if (h.num_experts_per_tok == 0 || h.num_experts_per_tok > h.n_routed_experts)
      return err(path + ": " + std::to_string(h.num_experts_per_tok) + " experts a token of " +
                 std::to_string(h.n_routed_experts));
    std::optional<uint64_t> group = member_u64(c, "n_group");
    std::optional<uint64_t> topk_group = member_u64(c, "topk_group");
    // An absent group count passes like a count of 1.
    if ((group && *group != 1) || (topk_group && *topk_group != 1)) return err(refusal(path, "group-limited routing"));
    if (auto shared = member_u64(c, "n_shared_experts"); shared && *shared != 1)
      return err(refusal(path, "other than one shared expert"));
    break;
  }

  h.eos_token_ids = read_eos_token_ids(c, generation_text);
  // norm_eps is read when layer_norm_epsilon is absent; with neither, the default of 1e-5 stays.
  const JsonValue* eps = json_get(c, "layer_norm_epsilon");
  if (!eps) eps = json_get(c, "norm_eps");
  if (eps) {
    std::optional<double> x = json_as_f64(*eps);
    if (!x) return err(std::string("config.json: layer_norm_epsilon: not a number"));
    h.layer_norm_epsilon = float(*x);
  }
  for (auto [key, field] : {std::pair{"hidden_size", &h.hidden_size}, {"vocab_size", &h.vocab_size},
                            {"max_position_embeddings", &h.max_position_embeddings}})
    if (auto e = need(key, *field)) return err(*e);
  h.tie_word_embeddings = member_bool_or(c, "tie_word_embeddings", false);
  for (auto [key, field] : {std::pair{"ssm_state_size", &h.ssm_state_size}, {"conv_kernel", &h.conv_kernel}})
    if (auto e = need(key, *field)) return err(*e);
  // These two may be absent, unlike the sizes above, and then take their defaults.
  h.chunk_size = member_u64(c, "chunk_size").value_or(128);
  h.num_nextn_predict_layers = member_u64(c, "num_nextn_predict_layers").value_or(0);
  return h;
}

// Hands a directory's files to parse_config_nh, so text and directory are judged by the same
// rules. A failure to read them is passed on unchanged.
Result<NemotronHConfig, std::string> read_config_nh(const std::string& dir) {
  auto files = read_config_files(dir);
  if (!files) return err(std::move(files.error()));
  return parse_config_nh(files->config, files->path_text, files->generation_view());
}

}  // namespace pelk
