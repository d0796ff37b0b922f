/*
 * Writes time-stamped lines to standard error; 12.34 seconds gives "[   12.3 s] " before the text.
 */
#include "base/log_line.h"

#include <chrono>
#include <cstdio>

namespace pelk {

std::string log_line_text(double seconds, std::string_view text) {
  char head[48];
  std::snprintf(head, sizeof head, "[%7.1f s] ", seconds);
  std::string line = head;
  line += text;
  line += '\n';
  return line;
}

void log_line(std::string_view text) {
  // Set once, on the first call, and before the second clock reading, so the difference is never
  // negative.
  static const auto start = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string line = log_line_text(seconds, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelk
