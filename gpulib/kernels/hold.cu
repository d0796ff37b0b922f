// The stream hold: one thread that keeps its stream busy for a given time, so that work queued
// after it starts no earlier (a side stream's decodes held back behind a product, for instance).
#include <cstdint>

#include "common.cuh"

namespace pelk_gpu_kernels {

// Nanoseconds of the device's clock: the global timer on a GPU, the simulator's steady clock on
// the CPU build (where clock64 counts nanoseconds).
__device__ __forceinline__ uint64_t now_ns() {
#if defined(__CUDA_ARCH__)
  uint64_t t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
#else
  return (uint64_t)clock64();
#endif
}

__device__ void hold_for(int64_t ns) {
  uint64_t start = now_ns();
  while (now_ns() - start < (uint64_t)ns) __nanosleep(1000);
}

}  // namespace pelk_gpu_kernels

// hold: grid 1, block 1.
extern "C" __global__ void pelk_gpu_hold(int64_t ns) { pelk_gpu_kernels::hold_for(ns); }
PELK_KERNEL(pelk_gpu_hold, 1)
