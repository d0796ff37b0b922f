/*
 * Checks the sizes a model's configuration claims before they are used, and turns the first bad
 * one into an error for the user. judge_config_reading finds the family from the JSON text, runs
 * that family's parser and passes the result to the matching judge. A judge is a chain of small
 * checks that each return a refusal or nothing, so the order of the checks decides which problem
 * is reported. A refusal also records whether the configuration itself is broken or the engine has
 * a limit, and figure_error picks its hint from that.
 */
#include "weights/model_figures.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "weights/advise.h"
#include "packer/json.h"
#include "weights/keys.h"

namespace pelk {

namespace {

using Figure = std::pair<const char*, uint64_t>;

constexpr uint64_t kDenseHeadSize = 128;
constexpr uint64_t kDenseHeadsPerKv = 8;

// The flag separates a configuration that makes no sense (false) from a sound one this engine
// cannot take (true).
std::optional<FigureRefusal> broken(std::string text) { return FigureRefusal{"config.json: " + std::move(text), false}; }
std::optional<FigureRefusal> limit(std::string text) { return FigureRefusal{"config.json: " + std::move(text), true}; }

// The first count of 0 among `figures`: every one of them is a size a model has at least one of.
std::optional<FigureRefusal> first_zero(std::initializer_list<Figure> figures) {
  // The list order is the report order: with two zeros, only the earlier one is named.
  for (const auto& [key, value] : figures)
    if (value == 0) return broken(std::string(key) + ": 0, where a model has at least 1");
  return std::nullopt;
}

std::optional<FigureRefusal> layer_count(uint64_t layers) {
  if (layers == 0) return broken("num_hidden_layers: 0, so the model has no layers");
  if (layers > kMaxModelLayers)
    return broken("num_hidden_layers: " + std::to_string(layers) + ", past the limit of " +
                  std::to_string(kMaxModelLayers));
  return std::nullopt;
}

// Each KV head serves a whole number of query heads.
std::optional<FigureRefusal> kv_heads(const char* key, uint64_t kv, uint64_t heads) {
  // Must come before the remainder below, which would otherwise divide by 0.
  if (kv == 0) return broken(std::string(key) + ": 0, so the attention has no keys or values");
  // The first test also catches 0 query heads, which the remainder alone would let through because
  // 0 % kv is 0. With 32 query heads, 8 KV heads pass, while 12 are refused since 32 % 12 is 8.
  if (kv > heads || heads % kv != 0)
    return broken(std::string(key) + ": " + std::to_string(kv) + ", which does not share out " +
                  std::to_string(heads) + " query heads evenly");
  return std::nullopt;
}

std::optional<FigureRefusal> positions(uint64_t n) {
  if (n >= kLeastContext) return std::nullopt;
  return broken("max_position_embeddings: " + std::to_string(n) + ", and the engine runs a context of at least " +
                std::to_string(kLeastContext) + " tokens");
}

std::optional<FigureRefusal> rotary_base(double theta) {
  // NaN and infinity are refused along with 0 and negative values.
  if (std::isfinite(theta) && theta > 0) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%g", theta);
  return broken(std::string("rope_theta: ") + text + ", where the rotary base is above 0");
}

}  // namespace

// Judges the dense family, the only one here with engine limits on top of the sanity checks. The
// zero checks run first, so a head_dim of 0 is reported as a broken configuration and not as an
// engine limit.
std::optional<FigureRefusal> judge_dense_figures(const ModelConfig& c) {
  if (auto r = layer_count(c.num_hidden_layers)) return r;
  if (auto r = first_zero({{"hidden_size", c.hidden_size},
                           {"head_dim", c.head_dim},
                           {"intermediate_size", c.intermediate_size},
                           {"vocab_size", c.vocab_size}}))
    return r;
  // num_attention_heads is missing from the list above because this check refuses a count of 0 for
  // it. It also has to precede the division below, which needs a non-zero KV count.
  if (auto r = kv_heads("num_key_value_heads", c.num_key_value_heads, c.num_attention_heads)) return r;
  // The division is exact by now: 32 query heads over 4 KV heads give 8 and pass, over 2 they give
  // 16 and are refused.
  if (c.num_attention_heads / c.num_key_value_heads > kDenseHeadsPerKv)
    return limit("num_key_value_heads: " + std::to_string(c.num_key_value_heads) + " for " +
                 std::to_string(c.num_attention_heads) + " query heads, and the engine takes up to " +
                 std::to_string(kDenseHeadsPerKv) + " query heads to a KV head");
  if (c.head_dim != kDenseHeadSize)
    return limit("head_dim: " + std::to_string(c.head_dim) + ", and the engine's KV cache takes " +
                 std::to_string(kDenseHeadSize));
  if (auto r = rotary_base(c.rope_theta)) return r;
  return positions(c.max_position_embeddings);
}

std::optional<FigureRefusal> judge_gemma4_figures(const Gemma4Config& c) {
  if (auto r = layer_count(c.num_hidden_layers)) return r;
  if (auto r = first_zero({{"hidden_size", c.hidden_size},
                           {"num_attention_heads", c.num_attention_heads},
                           {"intermediate_size", c.intermediate_size},
                           {"vocab_size", c.vocab_size},
                           {"sliding_window", c.sliding_window}}))
    return r;
  if (auto r = kv_heads("num_key_value_heads", c.num_key_value_heads, c.num_attention_heads)) return r;
  // The global KV count is held to the same query head count as the other one, so both must divide
  // it.
  if (auto r = kv_heads("num_global_key_value_heads", c.num_global_key_value_heads, c.num_attention_heads)) return r;
  return positions(c.max_position_embeddings);
}

std::optional<FigureRefusal> judge_qwen35_figures(const Qwen35Config& c) {
  if (auto r = layer_count(c.num_hidden_layers)) return r;
  if (auto r = first_zero({{"hidden_size", c.hidden_size},
                           {"head_dim", c.head_dim},
                           {"intermediate_size", c.intermediate_size},
                           {"vocab_size", c.vocab_size},
                           {"linear_key_head_dim", c.linear_key_head_dim},
                           {"linear_value_head_dim", c.linear_value_head_dim}}))
    return r;
  if (auto r = rotary_base(c.rope_theta)) return r;
  return positions(c.max_position_embeddings);
}

// The state-space and expert sizes are checked for zero as well; this judge looks at neither KV
// heads nor the rotary base.
std::optional<FigureRefusal> judge_nemotron_figures(const NemotronHConfig& c) {
  if (auto r = layer_count(c.num_hidden_layers)) return r;
  if (auto r = first_zero({{"hidden_size", c.hidden_size},
                           {"head_dim", c.head_dim},
                           {"vocab_size", c.vocab_size},
                           {"mamba_head_dim", c.mamba_head_dim},
                           {"ssm_state_size", c.ssm_state_size},
                           {"conv_kernel", c.conv_kernel},
                           {"n_routed_experts", c.n_routed_experts},
                           {"moe_intermediate_size", c.moe_intermediate_size}}))
    return r;
  return positions(c.max_position_embeddings);
}

// The refusal text already starts with "config.json: ", so the message reads "{name}: config.json:
// {problem}".
UserError figure_error(std::string_view name, const FigureRefusal& refusal) {
  return UserError::with_hint(std::string(name) + ": " + refusal.text,
                              refusal.engine_limit ? "Other models run with " + std::string(kVllmRoad)
                                                   : std::string("Check config.json against the one the model was "
                                                                 "published with"),
                              3);
}

// Returns nothing both when the figures pass and when no judge covers the family, so an empty
// result does not mean the engine can run the model.
std::optional<UserError> judge_config_reading(std::string_view name, std::string_view config_text) {
  const std::string shown(name);
  JsonParse parsed = parse_json(config_text);
  // Text that does not parse, or is not an object, leaves both lookups null and, unless is_gemma4
  // accepts it, ends in the "does not say what kind of model" error.
  const JsonValue* archs = parsed.ok() && parsed.value.is_object() ? json_get(parsed.value, "architectures") : nullptr;
  const std::string* arch =
      archs && archs->is_array() && !archs->items.empty() ? json_as_str(archs->items[0]) : nullptr;
  const JsonValue* type = parsed.ok() && parsed.value.is_object() ? json_get(parsed.value, "model_type") : nullptr;
  // Past this block `arch` can be null only for text is_gemma4 accepts. The first branch below
  // takes that text, so the later branches can dereference `arch`; keep the Gemma test first.
  if (!arch && !is_gemma4(config_text)) {
    if (!type) return UserError::make(shown + ": its config.json does not say what kind of model it is");
    return std::nullopt;  // a family named by its type alone: no road of this engine reads it
  }
  std::optional<FigureRefusal> refusal;
  if (is_gemma4(config_text)) {
    auto c = parse_config_gemma4(config_text, std::nullopt, false);
    if (!c) return UserError::make(shown + ": " + c.error());
    refusal = judge_gemma4_figures(*c);
  } else if (is_nemotron_h(config_text)) {
    auto c = parse_config_nh(config_text, "config.json", std::nullopt);
    // This family's parse errors go through vllm_hint_error, where the others become plain
    // messages.
    if (!c) return vllm_hint_error(shown, c.error());
    refusal = judge_nemotron_figures(*c);
  } else if (arch->starts_with("Qwen3_5")) {
    // A prefix match, so every architecture name starting with "Qwen3_5" lands here, while the
    // dense family below needs the exact name.
    auto c = parse_config_qwen35(config_text, "config.json", std::nullopt);
    if (!c) return UserError::make(shown + ": " + c.error());
    refusal = judge_qwen35_figures(*c);
  } else if (*arch == "Qwen3ForCausalLM") {
    auto c = parse_config(config_text, "config.json", std::nullopt);
    // Passed on without the model name in front, unlike the other parse errors.
    if (!c) return UserError::make(c.error());
    refusal = judge_dense_figures(*c);
  }
  // Also reached with an architecture none of the branches matched, which leaves `refusal` empty.
  if (!refusal) return std::nullopt;
  return figure_error(name, *refusal);
}

}  // namespace pelk
