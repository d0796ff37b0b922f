#include "gpulib/record.h"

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

}  // namespace

std::optional<int32_t> record_call(const char* name, std::initializer_list<int64_t> args) {
  Recorder& r = recorder();
  if (!r.file && r.statuses.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.file) {
    std::string line = name;
    for (int64_t a : args) line += " " + std::to_string(a);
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
