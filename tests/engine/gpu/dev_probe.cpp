// Opens GPU 0 and makes one allocation, printing each outcome: the driver-load tests run it under
// different drivers.
#include <cstdio>

#include "gpu/dev.h"

int main() {
  auto device = pelk::open_device(0);
  if (device) {
    std::printf("device: %s sm_%d%d, %d multiprocessors\n", device->name.c_str(), device->major, device->minor,
                device->sm_count);
  } else {
    std::printf("open_device: %s\n", device.error().c_str());
  }
  auto buffer = pelk::alloc_device(16);
  std::printf("alloc_device: %s\n", buffer ? "ok" : buffer.error().c_str());
  pelk::CudaGraph never_captured;
  pelk::drop_graph(never_captured);
  pelk::drop_device_ptr(0x1234);  // a release: its failure is ignored, and without a driver nothing is called
  return device ? 0 : 1;
}
