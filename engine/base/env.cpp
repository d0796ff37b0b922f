/*
 * Reads environment variables as text, as a switch or as a count. The text and switch readers go
 * through env_value, so bytes that are not UTF-8 count as unset there, while env_count reads the
 * raw value itself.
 */
#include "base/env.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace pelk {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty_value(const char* name) {
  auto v = env_value(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool hf_switch(const char* name) {
  auto v = env_value(name);
  if (!v) return false;
  std::string upper = *v;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "1" || upper == "ON" || upper == "YES" || upper == "TRUE";
}

Result<std::optional<uint64_t>, std::string> env_count(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return std::optional<uint64_t>();
  const std::string text = v;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so "12x" gives 12 without an error and
  // only the end test refuses it. A value past 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size())
    return err(std::string(name) + "=" + (is_valid_utf8(text) ? text : std::string("(not text)")) +
               ": not a whole number");
  return std::optional<uint64_t>(n);
}

}  // namespace pelk
