// What a model is, as the weights layer reads it: the dense model's configuration
// (config.json and generation_config.json), the key-reading rules every family
// reader shares, and the pack layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "packer/json.h"

namespace pelk {

// The dense decoder-only transformer the engine's dense path runs ("Qwen3ForCausalLM").
struct ModelConfig {
  std::vector<int64_t> eos_token_ids;
  uint64_t hidden_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  double rope_theta = 0;
  uint64_t max_position_embeddings = 0;
  float rms_norm_eps = 0;
  bool tie_word_embeddings = false;
};

// Reads dir/config.json and, when it can be read, dir/generation_config.json.
Result<ModelConfig, std::string> read_config(const std::string& dir);

// Parses a configuration text; `path_text` names the file in messages.
Result<ModelConfig, std::string> parse_config(std::string_view config_text, std::string_view path_text,
                                              std::optional<std::string_view> generation_text);

// Key-reading rules of every configuration reader. `path_text` names the file.
// A required unsigned integer: "{path}: no {key}" or "{path}: {key}: not an integer".
Result<uint64_t, std::string> config_u64(const JsonValue& config, std::string_view key, std::string_view path_text);
// A required number: "{path}: no {key}" or "config.json: {key}: not a number".
Result<double, std::string> config_number(const JsonValue& config, std::string_view key, std::string_view path_text);
// The end-of-sequence ids: the generation configuration's "eos_token_id" (a number or
// the integers of an array), else config.json's when it is a single integer, else none.
std::vector<int64_t> read_eos_token_ids(const JsonValue& config, std::optional<std::string_view> generation_text);

// The fourteen pack layouts, in their stored order (255 stands for none where an
// optional layout is kept in one byte).
enum class Layout : uint8_t {
  mma = 0,
  mma12 = 1,
  mma_fp8 = 2,  // shown as "mma"; saves of format "pelk-v6"
  i6 = 3,
  i5 = 4,
  i4 = 5,
  i4x = 6,
  i3 = 7,
  i6r = 8,
  i5r = 9,
  i4r = 10,
  c3r = 11,
  c2r = 12,
  hb = 13,
};
inline constexpr size_t kLayoutCount = 14;
inline constexpr uint8_t kNoLayout = 255;

// The name shown and written ("mma" for both mma forms).
std::string_view layout_name(Layout layout);
// The level's name of a layout, for messages and repository names: "zuzuviv", "kestrel", ...
std::string level_name(Layout layout);
// The general lookup: the first of 0, 1, 3 .. 13 whose name is the text, so "mma" is `mma`.
std::optional<Layout> layout_from_name(std::string_view name);
// The block layouts only: "i6", "i5", "i4", "i4x", "i3".
std::optional<Layout> parse_layout(std::string_view name);
// The tag in bits 24-31 of a pack's first word; none for mma12 and hb.
std::optional<uint8_t> layout_word_tag(Layout layout);
// The "format" of a save packed in the layout.
std::string_view layout_format_tag(Layout layout);
// The "level" written for a save of the layout, if any.
std::optional<std::string_view> layout_level(Layout layout);
// False for the layouts of codes fitted apart (c3r, c2r, hb), which a plain checkpoint
// cannot be packed into while loading.
bool layout_packs_at_load(Layout layout);
// Nominal bits per weight, used by every size estimate of a packed model.
double layout_bits_per_weight(Layout layout);

}  // namespace pelk
