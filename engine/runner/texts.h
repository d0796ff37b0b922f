// The runner's printf-style texts and the JSON forms of its replies' numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// The printf text of the format and values.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A reply number with `decimals` decimals; null for an infinity or a NaN, which JSON has no words for.
std::string json_fixed(double v, int decimals);

// The ids in decimal, joined by ",".
std::string joined_ids(const std::vector<uint32_t>& ids);

// The error reply's string: a double quote and a backslash escaped, a line feed as \n, every other
// character below U+0020 as one space, a byte that is not UTF-8 as U+FFFD.
std::string error_reply_string(std::string_view text);

}  // namespace pelk
