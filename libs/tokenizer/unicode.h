// UTF-8 and Unicode character properties used by the tokenizer's stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace pelk::tok {

// Offset of the first byte that is not part of a well-formed UTF-8 sequence, or npos.
size_t first_invalid_utf8(std::string_view text);

// Byte length of the character whose first byte is `lead`.
inline size_t char_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
// Start of the character that ends at `end` (well-formed UTF-8).
size_t previous_char_start(std::string_view text, size_t end);
inline bool is_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes to text with each ill-formed part replaced by U+FFFD, one per maximal
// subpart of a sequence (the Unicode-recommended practice).
std::string utf8_lossy(std::string_view bytes);

// Unicode properties, after the general categories (White_Space is base's is_unicode_space).
bool is_numeric(char32_t c);        // Nd, Nl, No
bool is_alphanumeric(char32_t c);   // letters, letter numbers, other alphabetics, numbers
bool is_mark(char32_t c);            // Mn, Mc, Me

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view text, NormalForm form);
std::string to_lowercase(std::string_view text);

}  // namespace pelk::tok

namespace pelk::tok {
// A character of a word, as the regular-expression class \w counts it.
bool is_word_char(char32_t c);
}  // namespace pelk::tok
