// The library's own use of the CUDA driver: the kernel image loaded once per context, kernels
// found by name and launched on the caller's stream.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace pelk::gpulib {

// 0 on success, else a library status (kDriverFailed, kNoImage).
int32_t launch(const char* kernel, unsigned grid_x, unsigned grid_y, unsigned block_x, void* stream,
               void** args);

// Copies `bytes` from the device to the host after the stream's earlier work, and waits for it.
int32_t copy_to_host(void* dst, const void* src, uint64_t bytes, void* stream);

// The current context's device ordinal (0 when the driver cannot tell).
int32_t current_device(int32_t* ordinal);

// The CUDA driver's version, or 0 without a driver.
int32_t driver_version();

}  // namespace pelk::gpulib
