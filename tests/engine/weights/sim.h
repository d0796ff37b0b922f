// The simulated driver's own controls, found in the driver library the table loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gpu/dev.h"

namespace pelk::test {

struct Sim {
  void (*fail)(const char*, unsigned long long, int) = nullptr;
  unsigned long long (*count)(const char*) = nullptr;
  const char* (*last_launch)(unsigned*) = nullptr;
  Sim() {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    fail = reinterpret_cast<decltype(fail)>(dlsym(lib, "simgpu_fail"));
    count = reinterpret_cast<decltype(count)>(dlsym(lib, "simgpu_count"));
    last_launch = reinterpret_cast<decltype(last_launch)>(dlsym(lib, "simgpu_last_launch"));
  }
  // Device allocations and page-locked host allocations alive.
  unsigned long long live() const { return count("device_allocations") + count("host_allocations"); }
};

// Tests on the simulated device: device 0 opened once for the program and kept open, and the
// driver's controls.
class SimDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (device_slot()) return;
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_slot() = new Device(std::move(*d));
    ASSERT_TRUE(Sim().fail) << "the tests need the simulated driver (build/sim/libcuda.so.1)";
  }
  static Device*& device_slot() {
    static Device* device = nullptr;
    return device;
  }
  static Device& device() { return *device_slot(); }
  Sim sim;
};

}  // namespace pelk::test
