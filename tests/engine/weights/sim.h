// The simulated driver's own controls, found in the driver library the table loaded.
#pragma once

#include <dlfcn.h>

namespace pelk::test {

struct Sim {
  void (*fail)(const char*, unsigned long long, int) = nullptr;
  unsigned long long (*count)(const char*) = nullptr;
  Sim() {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    fail = reinterpret_cast<decltype(fail)>(dlsym(lib, "simgpu_fail"));
    count = reinterpret_cast<decltype(count)>(dlsym(lib, "simgpu_count"));
  }
  // Device allocations and page-locked host allocations alive.
  unsigned long long live() const { return count("device_allocations") + count("host_allocations"); }
};

}  // namespace pelk::test
