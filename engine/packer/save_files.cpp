/*
 * Checks that a save's descriptive files agree with what the save holds, giving back the first
 * disagreement as a text and nothing when all is well. format_label_fault works on the parsed
 * manifest alone and compares its format tag with the layouts and tier words in it.
 * companion_fault works on a directory: it finds config.json, has the JSON files parsed, asks for
 * the tokenizer's files and then hands the parsed configuration with the tensors' shapes to
 * config_fault. That one counts layers before it looks at single shapes, and learns what a tensor
 * is from its name. Nothing is kept between calls but constant tables.
 */
#include "packer/save_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "packer/fp8.h"
#include "packer/save_dir.h"

namespace pelk {

namespace {

// An empty `dir` gives the bare name, so the path stays relative instead of becoming one at the
// root.
std::string join_dir(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// stat follows symbolic links, so a link to a regular file counts. A stat that fails for whatever
// reason reads as no such file.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A missing value or one that is not a string reads as "none". The comparisons then fail on it
// like on a wrong word, and the messages still have something to show.
std::string text_of(const JsonValue* v) { return v && v->is_string() ? v->text : std::string("none"); }

struct FormatRule {
  std::string_view format;
  std::vector<std::string_view> layouts;  // the save's "layout"; empty: not said
  std::vector<uint64_t> mma_tags;         // the word tags of its mma packs
};

// What each format tag says of a save (the level format, pelk-v7, is judged by its own readers).
const std::vector<FormatRule>& format_rules() {
  static const std::vector<FormatRule> rules = {
      {"pelk-v1", {}, {255}},           {"pelk-v2", {}, {255}},
      {"pelk-v3", {"mma12"}, {2}},      {"pelk-v4", {"mma"}, {2}},
      {"pelk-v5", {"mma", "mma12"}, {2}}, {"pelk-v6", {"mma"}, {2, 3}},
  };
  return rules;
}

template <typename T>
std::string joined(const std::vector<T>& items, std::string_view between) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += between;
    // Chosen at compile time, because neither branch compiles for the other kind of item.
    if constexpr (std::is_same_v<T, uint64_t>)
      out += std::to_string(item);
    else
      out += std::string(item);
  }
  return out;
}

// `out` is written only after the file was read and parsed, so a caller that gets a fault back
// finds its value as it was.
std::optional<std::string> json_file_fault(const std::string& path, JsonValue* out = nullptr) {
  auto text = read_file(path);
  if (!text) return path + ": " + os_error_text(text.error().err);
  JsonParse parsed = parse_json(*text);
  if (!parsed.ok()) return path + ": not JSON (" + parsed.error + "): cut short or damaged";
  if (out) *out = std::move(parsed.value);
  return std::nullopt;
}

// "model.", "model.language_model." or "backbone." and the layer's index of a tensor's name.
std::optional<std::pair<std::string, uint64_t>> layer_of(std::string_view name) {
  // The longer prefix has to be tried before "model.", which also begins
  // "model.language_model.layers.3."; the rest would then start with "language_model." and be
  // turned down. The first prefix that matches decides, and no later one is tried.
  for (std::string_view prefix : {"model.language_model.", "model.", "backbone."}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.substr(0, 7) != "layers.") return std::nullopt;
    rest.remove_prefix(7);
    size_t digits = 0;
    uint64_t index = 0;
    // At most nine digits are taken, so the index stays below 1,000,000,000 and cannot overflow. A
    // tenth digit then stands where the dot must be, and the name is refused.
    // "model.layers.12.mlp.up_proj.weight" gives "model." and 12.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 9)
      index = index * 10 + uint64_t(rest[digits++] - '0');
    if (digits == 0 || digits >= rest.size() || rest[digits] != '.') return std::nullopt;
    return std::make_pair(std::string(prefix), index);
  }
  return std::nullopt;
}

// The name without the language model's prefix.
std::string_view base_name(std::string_view name) {
  // The longer prefix goes first here too, else "language_model." would be left on. Names under
  // "backbone." come back whole.
  for (std::string_view prefix : {"model.language_model.", "model."})
    if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  return name;
}

// A linear whose columns are the hidden size: the attention's q, k and v, the MLP's gate and up.
bool takes_hidden(std::string_view base) {
  // layer_of wants a prefix, so one is put back for the test. A name without "layers.", an index
  // and a dot after it ends here.
  auto layer = layer_of(std::string("model.") + std::string(base));
  if (!layer) return false;
  for (std::string_view tail : {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight",
                                ".mlp.gate_proj.weight", ".mlp.up_proj.weight"}) {
    if (!ends_with(base, tail)) continue;
    // For "layers.12.mlp.up_proj.weight" the middle is "12". With another part between, as in
    // "layers.12.extra.mlp.up_proj.weight", it is "12.extra", and the tensor is not held to the
    // hidden size.
    std::string_view middle = base.substr(7, base.size() - 7 - tail.size());  // the index after "layers."
    return !middle.empty() && std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// A level's save (pelk-v7) is in a level's layout, or lossless in mma as Gemma 4's "zuzuviv".
std::optional<std::string> level_format_fault(const JsonValue& manifest) {
  static const std::vector<std::string_view> kLevelLayouts = {"i6",  "i5",  "i4",  "i4x", "i3", "i6r",
                                                              "i5r", "i4r", "c3r", "c2r", "hb"};
  const std::string layout = text_of(json_get(manifest, "layout"));
  const std::string level = text_of(json_get(manifest, "level"));
  // A level's layout is enough whatever the level says; the level counts only for mma.
  if (std::find(kLevelLayouts.begin(), kLevelLayouts.end(), layout) != kLevelLayouts.end()) return std::nullopt;
  if (layout == "mma" && level == "zuzuviv") return std::nullopt;
  return "pelk.json: format pelk-v7 with layout " + layout + " and level " + level +
         ": a pelk-v7 save is in a level's layout (" + joined(kLevelLayouts, ", ") + "), or in mma at the zuzuviv level";
}

}  // namespace

// The checks go from the save's layout to each pack, then to what a format must hold at least
// once, and the first that fails gives the text. A tag that is neither in the table nor pelk-v7 is
// not judged at all. Without a "packs" object the judging ends after the layout.
std::optional<std::string> format_label_fault(const JsonValue& manifest) {
  const std::string format = text_of(json_get(manifest, "format"));
  const FormatRule* rule = nullptr;
  for (const auto& r : format_rules())
    if (r.format == format) rule = &r;
  if (format == "pelk-v7") return level_format_fault(manifest);
  if (!rule) return std::nullopt;
  const JsonValue* layout_value = json_get(manifest, "layout");
  const std::string layout = text_of(layout_value);
  if (!rule->layouts.empty() &&
      std::find(rule->layouts.begin(), rule->layouts.end(), layout) == rule->layouts.end())
    return "pelk.json: format " + format + " with layout " + layout + ": a " + format + " save is in the " +
           joined(rule->layouts, " or ") + " layout";
  // Gathered over all packs and asked only after the loop, where pelk-v5 needs one table and
  // pelk-v6 one pack of tag 3.
  bool tables = false, compact = false;
  const bool old = format == "pelk-v1" || format == "pelk-v2";
  const JsonValue* packs = json_get(manifest, "packs");
  if (!packs || !packs->is_object()) return std::nullopt;
  for (const auto& p : packs->pairs) {
    const std::string lay = text_of(json_get(p.value, "layout"));
    // The old formats came before mma12, which pelk-v3 holds alone.
    if ((lay != "mma" && lay != "mma12") || (format == "pelk-v3" && lay != "mma12") || (old && lay != "mma"))
      return "pelk.json: " + p.key + ": a " + lay + " pack, which a " + format + " save does not hold";
    const JsonValue* tiers = json_get(p.value, "tiers");
    if (lay == "mma" && tiers && tiers->is_array() && !tiers->items.empty()) {
      if (auto first = json_as_u64(tiers->items[0])) {
        // The tag is what stands above the low 24 bits of the first tier word: 0x2000010 gives 2
        // and 0xFF000000 gives 255. Bits above the tag's byte stay in the number, so a word with
        // one of them set matches no rule.
        uint64_t tag = *first >> 24;
        compact = compact || tag == 3;
        if (std::find(rule->mma_tags.begin(), rule->mma_tags.end(), tag) == rule->mma_tags.end())
          return "pelk.json: " + p.key + ": an mma pack of tag " + std::to_string(tag) + ", which a " + format +
                 " save does not hold (its mma packs are of tag " + joined(rule->mma_tags, " or ") + ")";
      }
    }
    const JsonValue* table = json_get(p.value, "table");
    tables = tables || (table && table->is_bool() && table->boolean);
  }
  if (format == "pelk-v5" && !tables)
    return "pelk.json: format pelk-v5, but no pack is a table (a pelk-v5 save packs tables)";
  if (format == "pelk-v6" && !compact)
    return "pelk.json: format pelk-v6, but no pack is in the compact mma form (of tag 3) that a pelk-v6 save holds";
  return std::nullopt;
}

// `tensors` is taken by value so that it can be sorted without touching the caller's list. A
// number the configuration leaves out, or does not give as an unsigned integer, is not compared.
std::optional<std::string> config_fault(const std::string& config_path, const JsonValue& top,
                                        std::vector<TensorShape> tensors) {
  std::sort(tensors.begin(), tensors.end());  // the first fault by name, as the package finds it
  const JsonValue* text = json_get(top, "text_config");
  // The nested object is used only when it has num_hidden_layers itself. Every number is then read
  // from it, with no falling back to the top level, while "architectures" is still read from the
  // top.
  const JsonValue& config = text && text->is_object() && json_get(*text, "num_hidden_layers") ? *text : top;
  auto number = [&](const char* key) -> std::optional<uint64_t> {
    const JsonValue* v = json_get(config, key);
    return v && v->is_number() ? json_as_u64(*v) : std::nullopt;
  };
  const auto layers = number("num_hidden_layers"), hidden = number("hidden_size"), vocab = number("vocab_size");

  // Layer indexes kept apart by prefix, so two stacks of layers in one save are counted
  // separately. The set folds the many tensors of one layer into one entry.
  std::map<std::string, std::set<uint64_t>> held;
  for (const auto& [name, shape] : tensors)
    if (auto layer = layer_of(name)) held[layer->first].insert(layer->second);
  // Both tests are needed to show that the indexes run from 0 without a gap. With
  // num_hidden_layers 4, the indexes 0, 1, 3 end rightly but are three, and 1, 2, 3, 4 are four
  // but end at 4. A prefix is entered together with its first index, so no set is empty and rbegin
  // is valid.
  if (layers)
    for (const auto& [prefix, indexes] : held)
      if (*indexes.rbegin() + 1 != *layers || indexes.size() != *layers)
        return config_path + ": num_hidden_layers " + std::to_string(*layers) + ", where the save holds " +
               std::to_string(indexes.size()) + " layers (" + prefix + "layers." + std::to_string(*indexes.begin()) +
               " to " + std::to_string(*indexes.rbegin()) + ")";

  // A number that is not given, or an axis the shape does not have, is no disagreement.
  auto disagrees = [&](const std::string& name, const std::vector<uint64_t>& got, const char* what,
                       const std::optional<uint64_t>& value, size_t at) -> std::optional<std::string> {
    if (value && at < got.size() && got[at] != *value)
      return config_path + ": " + what + " " + std::to_string(*value) + ", where the save's " + name + " is " +
             shape_list_text(got);
    return std::nullopt;
  };
  // The feed-forward's width, and on the dense road (one head size in every layer) the heads.
  const auto intermediate = number("intermediate_size"), heads = number("num_attention_heads"),
             kv_heads = number("num_key_value_heads");
  const JsonValue* archs = json_get(top, "architectures");
  const bool dense = archs && archs->is_array() && !archs->items.empty() && archs->items[0].is_string() &&
                     archs->items[0].text == "Qwen3ForCausalLM";
  std::optional<uint64_t> head_dim = number("head_dim");
  // A given head_dim wins. Otherwise a hidden size of 1024 over 16 heads makes 64, and the test of
  // `*heads` keeps a zero from becoming the divisor.
  if (!head_dim && hidden && heads && *heads) head_dim = *hidden / *heads;
  auto rows_of_heads = [&](const std::string& name, const std::vector<uint64_t>& got, const char* what,
                           const std::optional<uint64_t>& count) -> std::optional<std::string> {
    // 16 heads of 64 values want 1024 rows. The test of head_dim comes before it is read, as it
    // may still have no value here.
    if (!dense || !count || !head_dim || got.size() != 2 || got[0] == *count * *head_dim) return std::nullopt;
    return config_path + ": " + what + " " + std::to_string(*count) + " of " + std::to_string(*head_dim) +
           " values, where the save's " + name + " is " + shape_list_text(got);
  };
  for (const auto& [name, got] : tensors) {
    std::string_view base = base_name(name);
    std::optional<std::string> fault;
    if ((base == "embed_tokens.weight" || base == "lm_head.weight") && got.size() == 2) {
      fault = disagrees(name, got, "vocab_size", vocab, 0);
      if (!fault) fault = disagrees(name, got, "hidden_size", hidden, 1);
    } else if (base == "norm.weight") {
      fault = disagrees(name, got, "hidden_size", hidden, 0);
    } else if (takes_hidden(base) && !got.empty()) {
      fault = disagrees(name, got, "hidden_size", hidden, got.size() - 1);
    }
    // Looked at only when the tests above found nothing, so a wrong hidden size is told first.
    // down_proj leads back to the hidden size and has the intermediate size in its columns, where
    // gate_proj and up_proj have it in their rows.
    if (!fault && layer_of(name) && got.size() == 2) {
      if (ends_with(base, ".mlp.down_proj.weight"))
        fault = disagrees(name, got, "intermediate_size", intermediate, 1);
      else if (ends_with(base, ".mlp.gate_proj.weight") || ends_with(base, ".mlp.up_proj.weight"))
        fault = disagrees(name, got, "intermediate_size", intermediate, 0);
      else if (ends_with(base, ".self_attn.q_proj.weight"))
        fault = rows_of_heads(name, got, "num_attention_heads", heads);
      else if (ends_with(base, ".self_attn.k_proj.weight") || ends_with(base, ".self_attn.v_proj.weight"))
        fault = rows_of_heads(name, got, "num_key_value_heads", kv_heads);
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

std::optional<std::string> companion_fault(const std::string& dir, const std::vector<TensorShape>& tensors) {
  const std::string config_path = join_dir(dir, "config.json");
  if (!is_regular_file(config_path)) return config_path + ": not in the save (its runners read the model's shape from it)";
  // These files are parsed only to learn whether they parse, and the values are dropped;
  // config.json's value is fetched on its own below.
  for (const auto& path : companion_files(dir))
    if (ends_with(path, ".json"))
      if (auto fault = json_file_fault(path)) return fault;
  JsonValue config;
  if (auto fault = json_file_fault(config_path, &config)) return fault;
  if (!config.is_object()) return config_path + ": not a JSON object";
  // Only a tokenizer_config.json raises this question. A save without one is not asked for a
  // tokenizer.
  if (is_regular_file(join_dir(dir, "tokenizer_config.json"))) {
    bool tokenizer = false;
    for (const auto& path : companion_files(dir)) {
      // Without a slash rfind gives npos, and npos + 1 wraps round to 0, so the whole path is then
      // the name.
      std::string name = path.substr(path.rfind('/') + 1);
      tokenizer = tokenizer || name == "tokenizer.json" || name == "tokenizer.model" || name == "merges.txt" ||
                  name.substr(0, 5) == "vocab" || ends_with(name, ".model");
    }
    if (!tokenizer)
      return join_dir(dir, "tokenizer.json") + ": not in the save, whose tokenizer_config.json needs the tokenizer's files";
  }
  return config_fault(config_path, config, tensors);
}

}  // namespace pelk
