// What an engine's build leaves behind when a driver call fails: the tools build once with the
// N-th call of an entry point failing (or none), or once more for every such call the unfailed
// build made, and print the error of each build and the simulated driver's live objects after it.
#pragma once

#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <optional>
#include <string>

#include "packer/json.h"

namespace pelk::test {

inline void* simulated_entry(const char* name) {
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  return driver == nullptr ? nullptr : dlsym(driver, name);
}

// The simulated driver's counts ("device_allocations", or the calls made of an entry point).
inline unsigned long long simulated_count(const char* what) {
  using Count = unsigned long long (*)(const char*);
  auto count = reinterpret_cast<Count>(simulated_entry("simgpu_count"));
  return count == nullptr ? 0 : count(what);
}

// What a build must give back: device and host allocations, streams, graphs and their instances.
inline std::string live_objects() {
  std::string out = "[";
  for (const char* what : {"device_allocations", "host_allocations", "streams", "graphs", "graph_execs"})
    out += (out.size() > 1 ? "," : "") + std::to_string(simulated_count(what));
  return out + "]";
}

// A build that drops what it made and returns its error, if any.
using Build = std::function<std::optional<std::string>()>;

// One build with the N-th CALL failing (none for 0): its error (or null) and the live objects after.
inline std::string failed_build(const Build& build, const std::string& call, unsigned long long nth) {
  using Fail = void (*)(const char*, unsigned long long, int);
  auto inject = reinterpret_cast<Fail>(simulated_entry("simgpu_fail"));
  if (inject != nullptr && nth > 0) inject(call.c_str(), nth, 0);  // counted from here, the call's own code
  std::string error = "null";
  if (std::optional<std::string> e = build()) {
    error.clear();
    write_json_string(*e, error);
  }
  if (inject != nullptr) inject(call.c_str(), 0, 0);
  return "{\"error\":" + error + ",\"after\":" + live_objects() + "}";
}

// Prints {"calls", "before", "builds"}; with `each`, a build for every call of CALL that the first
// build made, that call failing. False when the simulated driver is not loaded.
inline bool print_build_leaks(const Build& build, const std::string& call, unsigned long long fail_at, bool each) {
  build();  // a first build opens the driver and the library, which stay loaded
  if (simulated_entry("simgpu_fail") == nullptr) return false;
  const std::string before = live_objects();
  const unsigned long long start = simulated_count(call.c_str());
  std::string builds = failed_build(build, call, fail_at);
  const unsigned long long calls = simulated_count(call.c_str()) - start;
  if (each)
    for (unsigned long long n = 1; n <= calls; ++n) builds += "," + failed_build(build, call, n);
  std::printf("{\"calls\":%llu,\"before\":%s,\"builds\":[%s]}\n", calls, before.c_str(), builds.c_str());
  return true;
}

// The same for an engine's make function (a Result): drops each engine it builds.
template <class Make>
bool print_build_leaks_of(const Make& make, const std::string& call, unsigned long long fail_at, bool each) {
  const Build build = [&]() -> std::optional<std::string> {
    auto engine = make();
    if (!engine) return engine.error();
    return std::nullopt;
  };
  return print_build_leaks(build, call, fail_at, each);
}

}  // namespace pelk::test
