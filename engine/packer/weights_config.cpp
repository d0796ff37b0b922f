/*
 * Turns a model directory's JSON files into a checked ModelConfig, and answers questions about
 * pack layouts from one constant table. read_config loads the texts and hands them to
 * parse_config, which stops at the first key it cannot accept and returns a message instead of a
 * partly filled config. The key readers are shared, so a missing key and a key of the wrong type
 * are reported differently. The layout functions hold no state: they look up a row by the enum's
 * value, or search the rows by name.
 */
#include "packer/weights_config.h"

#include <array>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"

namespace pelk {

namespace {

std::string missing(std::string_view path_text, std::string_view key) {
  return std::string(path_text) + ": no " + std::string(key);
}

}  // namespace

Result<uint64_t, std::string> config_u64(const JsonValue& config, std::string_view key, std::string_view path_text) {
  const JsonValue* v = json_get(config, key);
  if (!v) return err(missing(path_text, key));
  std::optional<uint64_t> n = json_as_u64(*v);
  if (!n) return err(std::string(path_text) + ": " + std::string(key) + ": not an integer");
  return *n;
}

Result<double, std::string> config_number(const JsonValue& config, std::string_view key, std::string_view path_text) {
  const JsonValue* v = json_get(config, key);
  if (!v) return err(missing(path_text, key));
  std::optional<double> x = json_as_f64(*v);
  if (!x) return err("config.json: " + std::string(key) + ": not a number");
  return *x;
}

// Nothing here fails: a generation text that does not parse, lacks the key or yields no integer
// falls through to config.json. With [7, 9] in the generation text the result is 7, 9, whatever
// config.json says.
std::vector<int64_t> read_eos_token_ids(const JsonValue& config, std::optional<std::string_view> generation_text) {
  if (generation_text) {
    JsonParse generation = parse_json(*generation_text);
    const JsonValue* eos = generation.ok() ? json_get(generation.value, "eos_token_id") : nullptr;
    std::vector<int64_t> ids;
    if (eos && eos->is_number()) {
      if (std::optional<int64_t> id = json_as_i64(*eos)) ids.push_back(*id);
    } else if (eos && eos->is_array()) {
      ids = json_as_i64_list(eos->items);
    }
    // An empty list counts as no answer, so an empty array in the generation text does not hide
    // the id in config.json.
    if (!ids.empty()) return ids;
  }
  const JsonValue* eos = json_get(config, "eos_token_id");
  if (eos) {
    if (std::optional<int64_t> id = json_as_i64(*eos)) return {*id};
  }
  return {};
}

Result<ModelConfig, std::string> parse_config(std::string_view config_text, std::string_view path_text,
                                              std::optional<std::string_view> generation_text) {
  const std::string path(path_text);
  JsonParse parsed = parse_json(config_text);
  if (!parsed.ok()) return err(path + ": " + parsed.error);
  const JsonValue& c = parsed.value;
  const JsonValue* architectures = json_get(c, "architectures");
  if (!architectures) return err(missing(path, "architectures"));
  // Only the first entry is judged. A value that is not an array, or an empty array, leaves this
  // null and is refused below with an empty name in the message.
  const JsonValue* first = architectures->is_array() && !architectures->items.empty() ? &architectures->items[0] : nullptr;
  const std::string* name = first ? json_as_str(*first) : nullptr;
  if (!name || *name != "Qwen3ForCausalLM") {
    return err(path + ": " + (name ? *name : std::string()) + ": the engine runs Qwen3 dense (Qwen3ForCausalLM) so far");
  }

  ModelConfig m;
  auto heads = config_u64(c, "num_attention_heads", path);
  if (!heads) return err(heads.error());
  m.num_attention_heads = *heads;
  // Optional key: when absent or not readable as an unsigned integer, the size is derived from
  // hidden_size further down.
  std::optional<uint64_t> head_dim;
  if (const JsonValue* hd = json_get(c, "head_dim")) head_dim = json_as_u64(*hd);
  auto hidden = config_u64(c, "hidden_size", path);
  if (!hidden) return err(hidden.error());
  m.hidden_size = *hidden;
  // Must come before the division below. It also refuses zero heads when head_dim is given.
  if (m.num_attention_heads == 0) return err(path + ": num_attention_heads: 0, so there is no head size");
  // An explicit head_dim wins even when it differs from the quotient: hidden_size 1024 with 16
  // heads gives 64, but head_dim 128 beside them gives 128. The division drops any remainder.
  m.head_dim = head_dim ? *head_dim : m.hidden_size / m.num_attention_heads;

  // An explicit null means the same as an absent key.
  if (const JsonValue* scaling = json_get(c, "rope_scaling"); scaling && !scaling->is_null()) {
    return err(path + ": rope_scaling: not supported yet");
  }
  m.eos_token_ids = read_eos_token_ids(c, generation_text);

  // Each key is paired with a pointer into m, so the loop fills the fields in place. The order of
  // the rows decides which bad key is reported first.
  const std::array<std::pair<const char*, uint64_t*>, 4> counts = {{
      {"num_hidden_layers", &m.num_hidden_layers},
      {"num_key_value_heads", &m.num_key_value_heads},
      {"intermediate_size", &m.intermediate_size},
      {"vocab_size", &m.vocab_size},
  }};
  for (const auto& [key, field] : counts) {
    auto v = config_u64(c, key, path);
    if (!v) return err(v.error());
    *field = *v;
  }
  auto eps = config_number(c, "rms_norm_eps", path);
  if (!eps) return err(eps.error());
  m.rms_norm_eps = static_cast<float>(*eps);
  // Newer writers keep the rotary base inside "rope_parameters" with its scaling kind.
  const JsonValue* rope = json_get(c, "rope_parameters");
  // The nested object is consulted only when there is no top-level rope_theta.
  bool nested = !json_get(c, "rope_theta") && rope && rope->is_object();
  if (nested) {
    const JsonValue* kind = json_get(*rope, "rope_type");
    const std::string* kind_text = kind ? json_as_str(*kind) : nullptr;
    // An absent or null rope_type passes as default; a value that is not a string is refused like
    // an unknown kind.
    if (kind && !kind->is_null() && !(kind_text && *kind_text == "default"))
      return err(path + ": rope_parameters: a rope_type other than default is not supported yet");
  }
  auto theta = config_number(nested ? *rope : c, "rope_theta", path);
  if (!theta) return err(theta.error());
  m.rope_theta = *theta;
  auto positions = config_u64(c, "max_position_embeddings", path);
  if (!positions) return err(positions.error());
  m.max_position_embeddings = *positions;
  const JsonValue* tie = json_get(c, "tie_word_embeddings");
  // Absent or not a boolean reads as false, without an error.
  m.tie_word_embeddings = tie && tie->is_bool() && tie->boolean;
  return m;
}

// config.json is required, while a generation_config.json that cannot be read or is not UTF-8 is
// skipped silently. The local string owns the generation text, so it has to outlive the view
// passed to parse_config.
Result<ModelConfig, std::string> read_config(const std::string& dir) {
  const std::string config_path = join_path(dir, "config.json");
  auto text = read_file(config_path);
  if (!text) return err(os_error_text(text.error().err));
  if (!is_valid_utf8(*text)) return err(std::string("stream did not contain valid UTF-8"));
  std::optional<std::string> generation;
  if (auto g = read_file(join_path(dir, "generation_config.json")); g && is_valid_utf8(*g)) generation = std::move(*g);
  return parse_config(*text, config_path,
                      generation ? std::optional<std::string_view>(*generation) : std::nullopt);
}

// ---- pack layouts ----

namespace {

struct LayoutInfo {
  std::string_view name;
  int word_tag;  // -1: none
  std::string_view format;
  std::string_view level;  // empty: none
  bool packs_at_load;
  double bits_per_weight;
};

// Rows are found by position, so their order must match the values of Layout; a new layout needs
// its row at the same index and a larger kLayoutCount.
constexpr std::array<LayoutInfo, kLayoutCount> kLayouts{{
    {"mma", 2, "pelk-v4", "", true, 10.8},
    {"mma12", -1, "pelk-v3", "", true, 12.04},
    {"mma", 2, "pelk-v6", "", true, 6.8},
    {"i6", 4, "pelk-v7", "kestrel", true, 6.53},
    {"i5", 5, "pelk-v7", "swift", true, 5.53},
    {"i4", 6, "pelk-v7", "wren", true, 4.53},
    {"i4x", 13, "pelk-v7", "wren", true, 4.53},
    {"i3", 7, "pelk-v7", "", true, 3.53},
    {"i6r", 8, "pelk-v7", "", true, 6.53},
    {"i5r", 9, "pelk-v7", "", true, 5.53},
    {"i4r", 10, "pelk-v7", "", true, 4.53},
    {"c3r", 11, "pelk-v7", "", false, 3.625},
    {"c2r", 12, "pelk-v7", "", false, 2.5625},
    {"hb", -1, "pelk-v7", "zurezuzizud", false, 2.99},
}};

// The remainder keeps the index inside the table for any byte, but does not detect a bad one:
// kNoLayout is 255, and 255 % 14 = 3 would give the i6 row. Callers must rule it out first.
const LayoutInfo& info(Layout layout) { return kLayouts[static_cast<size_t>(layout) % kLayoutCount]; }

}  // namespace

std::string_view layout_name(Layout layout) { return info(layout).name; }

// Unlike layout_level, this has a text for every layout: i3 has no level in the table, so it falls
// back to its layout name, "i3".
std::string level_name(Layout layout) {
  switch (layout) {
    case Layout::mma: return "zuzuviv";
    case Layout::mma12: return "mma12";
    case Layout::mma_fp8: return "mma";
    case Layout::i6: return "kestrel";
    case Layout::i5: return "swift";
    case Layout::i4:
    case Layout::i4x: return "wren";
    case Layout::hb: return "zurezuzizud";
    default: return std::string(layout_name(layout));
  }
}

std::optional<Layout> layout_from_name(std::string_view name) {
  for (size_t i = 0; i < kLayoutCount; ++i) {
    // Both mma rows carry the same name, so a name alone cannot tell them apart; the format tag
    // can, "pelk-v4" against "pelk-v6".
    if (i == static_cast<size_t>(Layout::mma_fp8)) continue;
    if (kLayouts[i].name == name) return static_cast<Layout>(i);
  }
  return std::nullopt;
}

// Narrower than layout_from_name: "mma" and "i6r" are found there but give none here.
std::optional<Layout> parse_layout(std::string_view name) {
  for (Layout l : {Layout::i6, Layout::i5, Layout::i4, Layout::i4x, Layout::i3}) {
    if (layout_name(l) == name) return l;
  }
  return std::nullopt;
}

// The tag separates layouts that share format and level: i4 has 6 and i4x has 13.
std::optional<uint8_t> layout_word_tag(Layout layout) {
  int tag = info(layout).word_tag;
  if (tag < 0) return std::nullopt;
  return static_cast<uint8_t>(tag);
}

std::string_view layout_format_tag(Layout layout) { return info(layout).format; }

std::optional<std::string_view> layout_level(Layout layout) {
  std::string_view level = info(layout).level;
  if (level.empty()) return std::nullopt;
  return level;
}

bool layout_packs_at_load(Layout layout) { return info(layout).packs_at_load; }

// For example, a billion weights in i4 come to 4.53e9 bits, about 566 MB.
double layout_bits_per_weight(Layout layout) { return info(layout).bits_per_weight; }

}  // namespace pelk
