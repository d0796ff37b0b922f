// The stand-in of libnvidia-ml.so.1: the devices of the simulated machine by PCI bus id, and their
// MIG mode.
#include <cctype>
#include <cstdio>
#include <string>

#include "sim/config.h"

// C linkage keeps the names unmangled, so callers can find them by dlsym; default visibility
// exports them even when the build hides symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The values must equal NVML's own return codes, since callers compare against those.
enum : int { kOk = 0, kUninitialized = 1, kInvalidArgument = 2, kNotFound = 6 };
bool initialized = false;

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

SIM_EXPORT int nvmlInit_v2() {
  initialized = true;
  return kOk;
}

SIM_EXPORT int nvmlShutdown() {
  initialized = false;
  return kOk;
}

SIM_EXPORT const char* nvmlErrorString(int result) {
  switch (result) {
    case kOk: return "Success";
    case kUninitialized: return "Uninitialized";
    case kInvalidArgument: return "Invalid Argument";
    case kNotFound: return "Not Found";
    default: return "Unknown Error";
  }
}

// Bus ids read "00000000:01:00.0": domain, bus, device, function; the device's handle is its index + 1.
SIM_EXPORT int nvmlDeviceGetHandleByPciBusId_v2(const char* bus_id, void** device) {
  if (!initialized) return kUninitialized;
  if (!bus_id || !device) return kInvalidArgument;
  const auto& devices = simgpu::machine().devices;
  for (size_t i = 0; i < devices.size(); ++i) {
    char id[32];
    // Lower-case hex to match the lowered argument: bus 10 is found as 0A or 0a. The domain needs
    // all eight digits, so "0000:0a:00.0" is not found.
    std::snprintf(id, sizeof id, "%08x:%02x:00.0", 0u, unsigned(devices[i].pci_bus));
    if (lower(bus_id) == id) {
      *device = reinterpret_cast<void*>(i + 1);
      return kOk;
    }
  }
  return kNotFound;
}

SIM_EXPORT int nvmlDeviceGetMigMode(void* device, unsigned* current, unsigned* pending) {
  if (!initialized) return kUninitialized;
  // Handles start at 1, so a null handle becomes 0 and is refused below.
  size_t i = reinterpret_cast<size_t>(device);
  const auto& devices = simgpu::machine().devices;
  if (i == 0 || i > devices.size() || !current || !pending) return kInvalidArgument;
  *current = *pending = devices[i - 1].mig ? 1 : 0;
  return kOk;
}
