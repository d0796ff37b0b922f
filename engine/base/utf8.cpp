/*
 * Decodes, checks, counts, cuts and trims UTF-8 text, and encodes single characters. One strict
 * decoder does the reading: is_valid_utf8 stops at its first failure, while next_char turns a
 * failure into U+FFFD and moves on. Counting, cutting and trimming walk the text through
 * next_char, so they also finish on malformed input.
 */
#include "base/utf8.h"

namespace pelk {

namespace {

// Length of the well-formed sequence starting at text[pos], or 0 when it is malformed.
size_t sequence_length(std::string_view text, size_t pos, char32_t* out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only values past U+10FFFF,
  // so neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800, and is refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  char32_t c;
  while (pos < text.size()) {
    size_t len = sequence_length(text, pos, &c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t next_char(std::string_view text, size_t& pos) {
  char32_t c;
  size_t len = sequence_length(text, pos, &c);
  if (len == 0) {
    // Moving by one byte lets decoding resume at a valid character right after the bad byte, and
    // guarantees that the loops end.
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) next_char(text, pos);
  return n;
}

std::string take_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return std::string(text.substr(0, pos));
}

bool is_terminal_control(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t pos = begin;
    if (!is_unicode_space(next_char(text, pos))) break;
    begin = pos;
  }
  // The decoder only runs forwards, so the end is found by moving it past each non-space
  // character. For " a b " begin is 1 and end stops at 4, keeping the inner space.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    if (!is_unicode_space(next_char(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace pelk
