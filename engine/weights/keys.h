// Small rules every configuration reader of the weights layer shares: where the files are, how a
// refusal reads, and the debug renderings of values in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "packer/json.h"

namespace pelk {


// A model directory's configuration as text: config.json (required) and generation_config.json
// (absent when it cannot be read or is not UTF-8).
struct ConfigFiles {
  std::string path_text;  // the config.json path as text
  std::string config;
  std::optional<std::string> generation;
  std::optional<std::string_view> generation_view() const {
    return generation ? std::optional<std::string_view>(*generation) : std::nullopt;
  }
};
// Fails with "{path}: {error}" when config.json cannot be read as UTF-8 text.
Result<ConfigFiles, std::string> read_config_files(std::string_view dir);

// The member is present and null.
bool json_is_null(const JsonValue* v);

// "{path}: {what}, which the engine does not run".
std::string refusal(std::string_view path_text, std::string_view what);

// A product of a head size and a factor, truncated toward zero: negative (and NaN) gives 0,
// beyond the 64-bit range the largest value.
uint64_t truncate_u64(double x);

// The debug form of a member that may be a string: Some("text") or None.
std::string debug_some_string(const JsonValue& v);
// The debug form of a text member, or "" (two quote marks) when it is missing or not a string.
std::string debug_text_or_empty(const JsonValue* v);
// [11, 11, 10].
std::string u64_list_text(const std::vector<uint64_t>& values);

// The member as an unsigned integer ("+" and decimal digits, below 2^64), or nothing.
std::optional<uint64_t> member_u64(const JsonValue& object, std::string_view key);
// The member is the string `text`.
bool member_is_text(const JsonValue& object, std::string_view key, std::string_view text);
// The member is a string other than `text`.
bool member_is_other_text(const JsonValue& object, std::string_view key, std::string_view text);
// The member is the boolean `value`.
bool member_is_bool(const JsonValue& object, std::string_view key, bool value);
// The member's boolean when it is one, else `fallback`.
bool member_bool_or(const JsonValue& object, std::string_view key, bool fallback);

// Layer counts lie at or below this: far beyond any model, and small enough that the per-layer
// tables a reader builds from a hostile count stay small.
constexpr uint64_t kMaxModelLayers = 4096;
// "{path}: {n} layers, past the limit of 4096" when the count is past it, else nothing.
std::optional<std::string> layer_count_refusal(uint64_t layers, std::string_view path_text);

// GiB with one decimal: "13.4 GiB"; below 1 GiB, whole MiB: "612 MiB" (never "0.0 GiB").
std::string advice_gib_text(uint64_t bytes);

}  // namespace pelk
