/*
 * Builds the wording of error, debug and float texts as fresh strings, with no state kept between
 * calls. The path form is built on the errno form, and the optional form quotes its text first.
 * debug_some instead wraps its argument untouched.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>

#include <cstdio>
#include <cstring>

namespace pelk {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string path_error_text(std::string_view path, int err) {
  return std::string(path) + ": " + os_error_text(err);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(float v, bool debug) {
  // NaN and infinities leave first: "inf" holds neither '.' nor 'e', so the debug step below would
  // add ".0" to it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::string s(buf, end);
  // to_chars gives "2" for 2.0f, which becomes "2.0"; "1e+20" has an 'e' and stays as it is.
  if (debug && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string debug_some(const std::optional<std::string>& shown) { return shown ? "Some(" + *shown + ")" : "None"; }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

}  // namespace pelk

namespace pelk {

std::string panicked_text(std::string_view who) { return std::string(who) + " panicked"; }

}  // namespace pelk
