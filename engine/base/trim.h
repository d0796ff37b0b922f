// Trimming of white space as Unicode defines it (ASCII blanks and the wider spaces).
#pragma once

#include <string_view>

namespace pelk {

// The text without Unicode white space at either end. Bytes that are not valid
// UTF-8 are not white space.
std::string_view trim_unicode_white(std::string_view text);

}  // namespace pelk
