/*
 * Turns SIMGPU_ environment variables into the description of the simulated machine and hands out
 * one shared copy of it. Per-device variables are lists that split cuts at the commas and item
 * spreads over the devices, with defaults for lists that are not given. The first call of
 * machine() does the reading, so later changes to the environment have no effect on the result.
 */
#include "sim/config.h"

#include <cstdlib>
#include <cstring>

namespace simgpu {
namespace {

// The fallback stands in for an unset variable only: SIMGPU_COUNT set to nothing reads as "",
// which atoi turns into 0 devices.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    // On the last part end is npos, and npos - start is still long enough for substr to take all
    // that is left. Empty parts are kept, and an empty text gives one empty part.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The i-th item of a per-device list, the last item repeating; `fallback` when the list is empty.
std::string item(const std::vector<std::string>& list, size_t i, const std::string& fallback) {
  // An unset list arrives as one empty string, because split never returns an empty vector.
  if (list.empty() || (list.size() == 1 && list[0].empty())) return fallback;
  return list[std::min(i, list.size() - 1)];
}

MachineConfig read_machine() {
  MachineConfig m;
  int count = std::atoi(env("SIMGPU_COUNT", "1").c_str());
  auto names = split(env("SIMGPU_NAMES"), ',');
  auto ccs = split(env("SIMGPU_CC"), ',');
  auto sms = split(env("SIMGPU_SMS"), ',');
  auto memory = split(env("SIMGPU_MEMORY"), ',');
  auto free_memory = split(env("SIMGPU_FREE_MEMORY"), ',');
  auto mig = split(env("SIMGPU_MIG"), ',');
  for (int i = 0; i < count; ++i) {
    DeviceConfig d;
    d.name = item(names, i, "NVIDIA GeForce RTX 3090");
    std::string cc = item(ccs, i, "8.6");
    d.major = std::atoi(cc.c_str());
    size_t dot = cc.find('.');
    // "8.6" has its dot at 1, so the minor number is read from offset 2; "9" has none and gets
    // minor 0.
    d.minor = dot == std::string::npos ? 0 : std::atoi(cc.c_str() + dot + 1);
    d.sm_count = std::atoi(item(sms, i, "82").c_str());
    if (!parse_bytes(item(memory, i, "24GiB"), &d.total_memory)) d.total_memory = uint64_t(24) << 30;
    // A device of 24 GiB starts with 23.5 GiB free; one of 1 GiB or less keeps nothing back.
    uint64_t reserve = d.total_memory > (uint64_t(1) << 30) ? uint64_t(512) << 20 : 0;
    if (!parse_bytes(item(free_memory, i, ""), &d.free_memory)) d.free_memory = d.total_memory - reserve;
    if (d.free_memory > d.total_memory) d.free_memory = d.total_memory;
    d.mig = item(mig, i, "0") == "1";
    d.pci_bus = i + 1;
    m.devices.push_back(d);
  }
  m.init_result = std::atoi(env("SIMGPU_INIT_RESULT", "0").c_str());
  for (const std::string& spec : split(env("SIMGPU_FAIL"), ',')) {
    size_t at = spec.find('@');
    // Also passes over the single empty part that split gives when no failures are set.
    if (at == std::string::npos) continue;
    InjectedFailure f;
    f.call = spec.substr(0, at);
    // "cuMemAlloc_v2@3" and "cuMemAlloc@3" are thus stored under the same name.
    if (f.call.size() > 3 && f.call.compare(f.call.size() - 3, 3, "_v2") == 0) f.call.resize(f.call.size() - 3);
    // Parsing stops at the colon: "cuStreamCreate@1:999" gives 1 here and 999 as the code below.
    // Without a colon the code stays 0.
    f.nth = std::strtoull(spec.c_str() + at + 1, nullptr, 10);
    size_t colon = spec.find(':', at);
    if (colon != std::string::npos) f.code = std::atoi(spec.c_str() + colon + 1);
    m.failures.push_back(f);
  }
  m.driver_version = env("SIMGPU_DRIVER_VERSION", "580.95.05");
  std::string cuda = env("SIMGPU_CUDA_VERSION", "13.0");
  m.cuda_major = std::atoi(cuda.c_str());
  size_t dot = cuda.find('.');
  m.cuda_minor = dot == std::string::npos ? 0 : std::atoi(cuda.c_str() + dot + 1);
  std::string procs = env("SIMGPU_PROCESSES");
  if (!procs.empty()) {
    for (const std::string& p : split(procs, ';')) {
      auto f = split(p, ',');
      // An entry that does not have exactly three fields is dropped.
      if (f.size() == 3) m.processes.push_back({f[0], f[1], f[2]});
    }
  }
  return m;
}

}  // namespace

bool parse_bytes(const std::string& text, uint64_t* bytes) {
  // Asks for a leading digit because strtoull would also accept blanks and a minus sign.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  uint64_t n = std::strtoull(text.c_str(), &end, 10);
  std::string unit = end;
  uint64_t scale = unit.empty() || unit == "B" ? 1
                   : unit == "KiB"             ? uint64_t(1) << 10
                   : unit == "MiB"             ? uint64_t(1) << 20
                   : unit == "GiB"             ? uint64_t(1) << 30
                                               : 0;
  // Units must match exactly, so "24GB" is refused. On failure the caller's value is untouched,
  // which read_machine relies on to put in its defaults.
  if (scale == 0) return false;
  *bytes = n * scale;
  return true;
}

const MachineConfig& machine() {
  static const MachineConfig m = read_machine();
  return m;
}

}  // namespace simgpu
