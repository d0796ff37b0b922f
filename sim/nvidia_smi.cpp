// The simulated machine's nvidia-smi: the banner, --query-gpu and --query-compute-apps with
// --format=csv[,noheader][,nounits], as the system's tools ask them.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/config.h"

namespace {

using simgpu::DeviceConfig;

// Whole MiB, rounded down, so a remainder under one MiB is dropped before values are subtracted or
// printed.
uint64_t mib(uint64_t bytes) { return bytes >> 20; }
// One 64th of the total, capped at 512 MiB: 24576 MiB gives 384, while 32768 MiB and more give
// 512.
uint64_t reserved_mib(const DeviceConfig& d) { return std::min<uint64_t>(512, mib(d.total_memory) / 64); }

// The value getter is a plain function pointer, so the lambdas in the table can't capture
// anything; the device's index and config come in as arguments.
struct Field {
  std::string unit;  // shown in the header and after the value unless nounits
  std::string (*value)(size_t index, const DeviceConfig& d);
};

std::string num(uint64_t v) { return std::to_string(v); }

// This table both decides which names query_gpus accepts and produces their values, so a new field
// needs only an entry here. It is built on the first call and kept for the life of the process.
const std::map<std::string, Field>& gpu_fields() {
  static const std::map<std::string, Field> fields = {
      {"index", {"", [](size_t i, const DeviceConfig&) { return num(i); }}},
      {"name", {"", [](size_t, const DeviceConfig& d) { return d.name; }}},
      {"uuid", {"", [](size_t i, const DeviceConfig&) {
         char b[64];
         // The index fills the last twelve digits in hex, so device 10 ends in 00000000000a.
         // query_apps writes out the id of index 0 as a literal, so a change to the prefix must be
         // made there too.
         std::snprintf(b, sizeof b, "GPU-5a1e0000-0000-4000-8000-%012zx", i);
         return std::string(b);
       }}},
      {"pci.bus_id", {"", [](size_t, const DeviceConfig& d) {
         char b[32];
         // The bus is two upper-case hex digits: bus 10 reads 00000000:0A:00.0.
         std::snprintf(b, sizeof b, "00000000:%02X:00.0", unsigned(d.pci_bus));
         return std::string(b);
       }}},
      {"memory.total", {"MiB", [](size_t, const DeviceConfig& d) { return num(mib(d.total_memory)); }}},
      {"memory.free", {"MiB", [](size_t, const DeviceConfig& d) { return num(mib(d.free_memory)); }}},
      {"memory.used", {"MiB", [](size_t, const DeviceConfig& d) {
         return num(mib(d.total_memory) - mib(d.free_memory) - reserved_mib(d));
       }}},
      {"memory.reserved", {"MiB", [](size_t, const DeviceConfig& d) { return num(reserved_mib(d)); }}},
      {"driver_version", {"", [](size_t, const DeviceConfig&) { return simgpu::machine().driver_version; }}},
      {"compute_cap", {"", [](size_t, const DeviceConfig& d) { return num(d.major) + "." + num(d.minor); }}},
      {"display_active", {"", [](size_t, const DeviceConfig&) { return std::string("Disabled"); }}},
      {"mig.mode.current", {"", [](size_t, const DeviceConfig& d) { return std::string(d.mig ? "Enabled" : "Disabled"); }}},
      {"utilization.gpu", {"%", [](size_t, const DeviceConfig&) { return std::string("0"); }}},
      {"temperature.gpu", {"", [](size_t, const DeviceConfig&) { return std::string("34"); }}},
      {"power.draw", {"W", [](size_t, const DeviceConfig&) { return std::string("21.37"); }}},
      {"power.limit", {"W", [](size_t, const DeviceConfig&) { return std::string("350.00"); }}},
      {"pcie.link.gen.current", {"", [](size_t, const DeviceConfig&) { return std::string("4"); }}},
      {"pcie.link.width.current", {"", [](size_t, const DeviceConfig&) { return std::string("16"); }}},
  };
  return fields;
}

// Empty parts are kept: "a,,b" gives three parts and an empty string gives one empty part, which
// the callers then refuse as an unknown name. Spaces are not trimmed either, so "name, uuid" fails
// on " uuid".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    // For the last part `end` is npos; the count is then larger than what remains, and substr
    // stops at the end of the string.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

struct Format {
  bool csv = false, header = true, units = true;
};

// The parts may come in any order, but csv must be among them and an unknown part refuses the
// whole spec. "csv,nounits" keeps the header and drops the units after the values.
std::optional<Format> read_format(const std::string& spec) {
  Format f;
  for (const std::string& part : split(spec, ',')) {
    if (part == "csv") f.csv = true;
    else if (part == "noheader") f.header = false;
    else if (part == "nounits") f.units = false;
    else return std::nullopt;
  }
  if (!f.csv) return std::nullopt;
  return f;
}

// Prints one row per device, or just the one in `only`, with columns in the order asked; a name
// given twice gives two columns.
int query_gpus(const std::string& spec, const Format& f, std::optional<size_t> only) {
  std::vector<std::string> names = split(spec, ',');
  // Names are checked before anything is printed, so a bad one leaves no partial table, and the
  // at() lookups below can't throw.
  for (const std::string& n : names) {
    if (!gpu_fields().count(n)) {
      std::printf("Field \"%s\" is not a valid field to query.\n\n", n.c_str());
      return 2;
    }
  }
  if (f.header) {
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) {
      const Field& fd = gpu_fields().at(names[i]);
      // The unit stays in the header even with nounits, as in "memory.total [MiB]"; only the
      // values lose it.
      line += (i ? ", " : "") + names[i] + (fd.unit.empty() ? "" : " [" + fd.unit + "]");
    }
    std::printf("%s\n", line.c_str());
  }
  const auto& devices = simgpu::machine().devices;
  for (size_t d = 0; d < devices.size(); ++d) {
    if (only && *only != d) continue;
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) {
      const Field& fd = gpu_fields().at(names[i]);
      std::string v = fd.value(d, devices[d]);
      if (f.units && !fd.unit.empty()) v += " " + fd.unit;
      line += (i ? ", " : "") + v;
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// Takes its fields from the fixed list below instead of the table, and prints a row for each
// configured process. With no processes the output is just the header, or nothing under noheader.
int query_apps(const std::string& spec, const Format& f) {
  std::vector<std::string> names = split(spec, ',');
  for (const std::string& n : names) {
    if (n != "pid" && n != "process_name" && n != "used_memory" && n != "gpu_uuid") {
      std::printf("Field \"%s\" is not a valid field to query.\n\n", n.c_str());
      return 2;
    }
  }
  if (f.header) {
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i] + (names[i] == "used_memory" ? " [MiB]" : "");
    std::printf("%s\n", line.c_str());
  }
  for (const auto& p : simgpu::machine().processes) {
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) {
      // The last arm needs no test of its own: the check above lets through only four names, so
      // what remains is gpu_uuid.
      std::string v = names[i] == "pid" ? p.pid
                      : names[i] == "process_name" ? p.name
                      : names[i] == "used_memory" ? p.mib + (f.units ? " MiB" : "")
                                                 : "GPU-5a1e0000-0000-4000-8000-000000000000";
      line += (i ? ", " : "") + v;
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

void banner() {
  const auto& m = simgpu::machine();
  std::printf("+-----------------------------------------------------------------------------------------+\n");
  std::printf("| NVIDIA-SMI %-20s Driver Version: %-16s CUDA Version: %d.%-9d|\n", m.driver_version.c_str(),
              m.driver_version.c_str(), m.cuda_major, m.cuda_minor);
  std::printf("|-----------------------------------------+------------------------+----------------------+\n");
  for (size_t i = 0; i < m.devices.size(); ++i) {
    const DeviceConfig& d = m.devices[i];
    // Used memory here is total minus free, so it includes the reserved part that the memory.used
    // field leaves out. The casts match %llu whatever type uint64_t is on the platform.
    std::printf("| %3zu  %-34s |   %6llu MiB / %6llu MiB | %-20s |\n", i, d.name.c_str(),
                (unsigned long long)(mib(d.total_memory) - mib(d.free_memory)),
                (unsigned long long)mib(d.total_memory), d.mig ? "MIG Enabled" : "Default");
  }
  std::printf("+-----------------------------------------------------------------------------------------+\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the arguments are read, so a machine without devices answers 6 even to a
  // malformed command line.
  if (simgpu::machine().devices.empty()) {
    std::printf("No devices were found\n");
    return 6;
  }
  std::string gpu_query, app_query, format;
  std::optional<size_t> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts "--flag=x" and "--flag x". The second form advances `i` so that the loop doesn't
    // read the value as a flag; a flag that ends the line without a value gives nullopt and falls
    // through to the error below.
    auto value = [&](const char* flag) -> std::optional<std::string> {
      std::string f = flag;
      if (a.rfind(f + "=", 0) == 0) return a.substr(f.size() + 1);
      if (a == f && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (auto v = value("--query-gpu")) gpu_query = *v;
    else if (auto v2 = value("--query-compute-apps")) app_query = *v2;
    else if (auto v3 = value("--format")) format = *v3;
    else if (auto v4 = value("-i")) only = std::stoul(*v4);
    else if (auto v5 = value("--id")) only = std::stoul(*v5);
    else {
      std::printf("Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\n");
      return 2;
    }
  }
  // A format or device index without a query also ends here, and neither is checked.
  if (gpu_query.empty() && app_query.empty()) {
    banner();
    return 0;
  }
  auto f = read_format(format.empty() ? std::string("csv") : format);
  if (!f) {
    std::printf("\"%s\" is not a valid format.\n", format.c_str());
    return 2;
  }
  if (only && *only >= simgpu::machine().devices.size()) {
    std::printf("No devices were found\n");
    return 6;
  }
  // When both queries are given, the GPU one is answered and the other ignored.
  return !gpu_query.empty() ? query_gpus(gpu_query, *f, only) : query_apps(app_query, *f);
}
