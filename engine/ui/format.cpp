/*
 * Turns byte counts, durations and free disk space into short texts for people. The free-space
 * text climbs from the given path to an ancestor that exists, asks for the room there and passes
 * the number through the byte formatter.
 */
#include "ui/format.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/fs.h"

namespace pelk {

namespace {

std::string printf_text(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string format_bytes(uint64_t n) {
  double v = static_cast<double>(n);
  if (n < 1000000000ULL) return printf_text("%.0f MB", v / 1e6);
  return printf_text("%.1f GB", v / 1e9);
}

std::string format_duration(double seconds) {
  uint64_t s;
  if (std::isnan(seconds) || seconds <= 0) {
    s = 0;
  } else if (seconds >= 18446744073709551616.0) {
    // A double of 2^64 or more does not fit the cast below, whose result would be undefined, so it
    // becomes the largest count.
    s = std::numeric_limits<uint64_t>::max();
  } else {
    s = static_cast<uint64_t>(seconds);
  }
  if (s < 60) return std::to_string(s) + "s";
  uint64_t rest = s % 60;
  return std::to_string(s / 60) + "m" + (rest < 10 ? "0" : "") + std::to_string(rest) + "s";
}

// A missing "/data/new/x" is cut to "/data/new", then "/data", until stat succeeds; a relative
// "models/x" goes to "models" and then ".".
std::string free_space_text(std::string_view path_text) {
  std::string path(path_text);
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    while (!path.empty() && path.back() == '/' && path.size() > 1) path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      // A relative path with no existing part lives in the working directory.
      if (path.empty() || path == ".") break;
      path = ".";
    } else if (slash == 0) {
      if (path == "/") break;
      path = "/";
    } else {
      path.resize(slash);
    }
  }
  if (auto free = free_disk_bytes(path)) return format_bytes(*free);
  return "unknown";
}

}  // namespace pelk
