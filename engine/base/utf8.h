// UTF-8 text as the command line and the terminal see it: validity, characters, white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the character at text[pos] and advances pos past it. A malformed byte decodes as
// U+FFFD and is skipped alone, so every byte is consumed exactly once.
char32_t next_char(std::string_view text, size_t& pos);

// The number of characters (Unicode scalar values) in the text.
size_t char_count(std::string_view text);

// The first n characters of the text, or all of it when it has fewer.
std::string take_chars(std::string_view text, size_t n);

// The C0 controls but tab and line feed, DEL and the C1 controls: characters that steer a terminal
// rather than show.
bool is_terminal_control(char32_t c);

// Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// Appends the UTF-8 form of c.
void append_utf8(std::string& out, char32_t c);

}  // namespace pelk
