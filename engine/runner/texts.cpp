/*
 * Builds the runner's formatted strings, with JSON forms for numbers and error texts that keep a
 * reply parseable.
 */
#include "runner/texts.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "base/utf8.h"

namespace pelk {

std::string printed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own; a failed or empty
  // format gives an empty string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

std::string json_fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "null";
  return printed("%.*f", decimals, v);
}

std::string joined_ids(const std::vector<uint32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

std::string error_reply_string(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    // next_char moves pos forward, which is what ends the loop.
    char32_t c = next_char(text, pos);
    if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += ' ';
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace pelk
