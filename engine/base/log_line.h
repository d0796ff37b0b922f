// The developer commands' log line on standard error: "[{seconds:>7.1} s] {text}\n", the seconds
// counted from the first line the process writes.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// The line as written, for the given seconds.
std::string log_line_text(double seconds, std::string_view text);

// Writes one line (the clock starts at the process's first call).
void log_line(std::string_view text);

}  // namespace pelk
