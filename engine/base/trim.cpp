#include "base/trim.h"

#include <cstdint>

namespace pelk {
namespace {

bool is_white(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character that starts at `i`; returns its length, 0 when not valid UTF-8.
size_t decode_at(std::string_view s, size_t i, uint32_t& c) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t >> 6) != 2) return 0;
    c = (c << 6) | (t & 0x3F);
  }
  return n;
}

// The start of the character that ends just before `end`, or `end` when there is none.
size_t start_before(std::string_view s, size_t end) {
  size_t i = end;
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) >> 6) != 2) return i;
    if (end - i >= 4) break;
  }
  return end;
}

}  // namespace

std::string_view trim_unicode_white(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t c = 0;
    size_t n = decode_at(text, begin, c);
    if (n == 0 || !is_white(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t i = start_before(text, end);
    if (i == end || i < begin) break;
    uint32_t c = 0;
    size_t n = decode_at(text, i, c);
    if (n != end - i || !is_white(c)) break;
    end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace pelk
