/*
 * Reads a model directory's configuration text and gives configuration readers shared ways to look
 * up JSON members, turn real products into counts and word their messages. The member lookups are
 * stateless and never fail: a missing member or one of another type comes back as nothing, false
 * or the fallback. Only the reading of config.json can end in an error, and that error carries the
 * path so callers can show it as it is.
 */
#include "weights/keys.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"

namespace pelk {

Result<ConfigFiles, std::string> read_config_files(std::string_view dir) {
  ConfigFiles files;
  files.path_text = join_path(dir, "config.json");
  auto text = read_file(files.path_text);
  if (!text) return err(files.path_text + ": " + os_error_text(text.error().err));
  if (!is_valid_utf8(*text)) return err(files.path_text + ": stream did not contain valid UTF-8");
  files.config = std::move(*text);
  // Any failure here just leaves `generation` empty; unlike config.json, this file never stops the
  // read.
  if (auto g = read_file(join_path(dir, "generation_config.json")); g && is_valid_utf8(*g))
    files.generation = std::move(*g);
  return files;
}

bool json_is_null(const JsonValue* v) { return v && json_equal(*v, json_null()); }

std::string refusal(std::string_view path_text, std::string_view what) {
  return std::string(path_text) + ": " + std::string(what) + ", which the engine does not run";
}

uint64_t truncate_u64(double x) {
  // Written as a negation so that NaN, which compares false with everything, also gives 0.
  if (!(x > 0)) return 0;
  // The bound is 2^64 exactly. Converting a double at or past it to uint64_t is undefined, so the
  // cast below must not see one; 2.9 reaches it and becomes 2.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(x);
}

std::string debug_some_string(const JsonValue& v) {
  if (const std::string* s = json_as_str(v)) return debug_optional(*s);
  return debug_optional(std::nullopt);
}

std::string debug_text_or_empty(const JsonValue* v) {
  const std::string* s = v ? json_as_str(*v) : nullptr;
  return debug_quoted(s ? std::string_view(*s) : std::string_view());
}

std::string u64_list_text(const std::vector<uint64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::optional<uint64_t> member_u64(const JsonValue& object, std::string_view key) {
  const JsonValue* v = json_get(object, key);
  return v ? json_as_u64(*v) : std::nullopt;
}

bool member_is_text(const JsonValue& object, std::string_view key, std::string_view text) {
  const JsonValue* v = json_get(object, key);
  return v && v->is_string() && v->text == text;
}

// Not the negation of member_is_text: a missing or non-string member makes both false.
bool member_is_other_text(const JsonValue& object, std::string_view key, std::string_view text) {
  const JsonValue* v = json_get(object, key);
  return v && v->is_string() && v->text != text;
}

bool member_is_bool(const JsonValue& object, std::string_view key, bool value) {
  const JsonValue* v = json_get(object, key);
  return v && v->is_bool() && v->boolean == value;
}

// A member that is present but null, a number or a string also gives the fallback.
bool member_bool_or(const JsonValue& object, std::string_view key, bool fallback) {
  const JsonValue* v = json_get(object, key);
  return v && v->is_bool() ? v->boolean : fallback;
}

std::optional<std::string> layer_count_refusal(uint64_t layers, std::string_view path_text) {
  if (layers <= kMaxModelLayers) return std::nullopt;
  return std::string(path_text) + ": " + std::to_string(layers) + " layers, past the limit of " +
         std::to_string(kMaxModelLayers);
}

std::string advice_gib_text(uint64_t bytes) {
  char buf[64];
  // 641728512 bytes print as "612 MiB".
  if (bytes < (uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.0f MiB", double(bytes) / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f GiB", double(bytes) / 1073741824.0);
  return buf;
}

}  // namespace pelk
