// Runs a kernel's grid on the CPU: blocks on a pool of OS threads, a block's threads as fibers.
#pragma once

#include "sim/cuda_cpu.h"

#include <string>

namespace simgpu {

struct GridShape {
  dim3 grid;
  dim3 block;
  unsigned dynamic_shared = 0;
};

// Runs every block of the grid and returns when all have finished. Returns false, with `why`
// filled, when the threads of a block can make no progress (they wait at different barriers).
bool run_grid(const KernelInfo& kernel, const GridShape& shape, void** args, std::string* why);

// Kernels registered so far (by the kernel libraries the driver loads), looked up by name.
const KernelInfo* find_kernel(const std::string& name);

// Threads of the block pool (SIMGPU_THREADS, default: the processors this process may use, at most 8).
unsigned pool_threads();

}  // namespace simgpu
