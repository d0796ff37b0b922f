// Reading the members of tokenizer.json objects, with errors that say where.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tokenizer/error.h"

namespace pelk::tok {

using json = nlohmann::json;

// Token ids lie below this bound: eight times the largest vocabulary in use, and small enough that
// a table by id built from one hostile id stays small (64 MiB of empty texts) and quick to make.
constexpr uint32_t kMaxTokenId = 1u << 21;

// Whether a JSON value is a token id (an unsigned integer below the bound).
inline bool is_token_id(const json& value) {
  return value.is_number_unsigned() && value.get<uint64_t>() < kMaxTokenId;
}

// Whether a JSON value is an unsigned integer at or past the bound (an id the tokenizer refuses
// as too large rather than as no id).
inline bool is_id_past_limit(const json& value) {
  return value.is_number_unsigned() && value.get<uint64_t>() >= kMaxTokenId;
}

// A text as JSON writes it, quotes and escapes included.
inline std::string debug_json(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

inline std::string kind_of(const json& desc, std::string_view stage) {
  if (!desc.is_object()) throw TokenizerError("the " + std::string(stage) + " is not a JSON object");
  auto it = desc.find("type");
  if (it == desc.end() || !it->is_string())
    throw TokenizerError("the " + std::string(stage) + " has no \"type\"");
  return it->get<std::string>();
}

inline const json& required(const json& desc, const char* key, std::string_view where) {
  auto it = desc.find(key);
  if (it == desc.end() || it->is_null())
    throw TokenizerError(std::string(where) + " has no \"" + key + "\"");
  return *it;
}

inline std::string string_field(const json& desc, const char* key, std::string_view where) {
  const json& v = required(desc, key, where);
  if (!v.is_string()) throw TokenizerError(std::string(where) + ": \"" + key + "\" is not a string");
  return v.get<std::string>();
}

inline bool bool_field(const json& desc, const char* key, bool fallback, std::string_view where) {
  auto it = desc.find(key);
  if (it == desc.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw TokenizerError(std::string(where) + ": \"" + key + "\" is not true or false");
  return it->get<bool>();
}

inline uint64_t count_field(const json& desc, const char* key, uint64_t fallback, std::string_view where) {
  auto it = desc.find(key);
  if (it == desc.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned())
    throw TokenizerError(std::string(where) + ": \"" + key + "\" is not a count");
  return it->get<uint64_t>();
}

}  // namespace pelk::tok
