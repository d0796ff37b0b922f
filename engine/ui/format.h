// The byte and duration texts of the status lines and the messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

// Decimal units: "512 MB" below 1e9 bytes, "9.6 GB" from there on.
std::string format_bytes(uint64_t n);
// "42s", "5m07s", "62m05s"; truncated to whole seconds; negatives and NaN count as 0.
std::string format_duration(double seconds);
// format_bytes of the room free to users where `path` (or its nearest existing ancestor) lives,
// or "unknown".
std::string free_space_text(std::string_view path);

}  // namespace pelk
