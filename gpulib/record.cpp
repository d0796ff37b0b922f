#include "gpulib/record.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace pelk::gpulib {
namespace {

struct Recorder {
  std::mutex mutex;
  FILE* file = nullptr;
  std::map<std::string, int32_t> statuses;

  Recorder() {
    if (const char* path = std::getenv("PELK_GPU_RECORD"); path && *path) file = std::fopen(path, "a");
    if (const char* list = std::getenv("PELK_GPU_STATUS")) {
      std::string s = list;
      size_t at = 0;
      while (at < s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(at, end - at);
        size_t eq = item.find('=');
        if (eq != std::string::npos) statuses[item.substr(0, eq)] = (int32_t)std::strtol(item.c_str() + eq + 1, nullptr, 10);
        at = end + 1;
      }
    }
  }
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// The shortest text that reads back as the same double, always with a point or an exponent (or
// inf, nan), so that a reader tells 0.5 from 0 and 2.0 from the integer 2.
std::string real_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::optional<int32_t> record_call(const char* name, std::initializer_list<RecordArg> args) {
  Recorder& r = recorder();
  if (!r.file && r.statuses.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.file) {
    std::string line = name;
    for (const RecordArg& a : args) line += " " + (a.is_real ? real_text(a.real) : std::to_string(a.integer));
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), r.file);
    std::fflush(r.file);
  }
  auto it = r.statuses.find(name);
  if (it == r.statuses.end()) return std::nullopt;
  return it->second;
}

std::optional<int32_t> configured_way() {
  // Read at every query, so that one test process can walk the ways.
  const char* text = std::getenv("PELK_GPU_WAY");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0') return std::nullopt;
  return int32_t(v);
}

}  // namespace pelk::gpulib
