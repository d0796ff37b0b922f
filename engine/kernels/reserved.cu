// Entry points of the generic kernel set that the engine looks up with the set but that no step of
// the engine launches. They keep their parameter layouts so that the set loads; a launch of one is
// a program fault and stops the kernel (a launch failure on the GPU, an abort in the simulator).
#include <cstdlib>

#include "common.cuh"

namespace pelk_kernels {

__device__ __forceinline__ void never_launched() {
#ifdef __CUDACC__
  __trap();
#else
  std::abort();
#endif
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

extern "C" __global__ void pk_40(const bf16*, const bf16*, const bf16*, bf16*, int, int) { never_launched(); }
PELK_KERNEL(pk_40, 0)

extern "C" __global__ void pk_109(const bf16*, int, int, bf16*) { never_launched(); }
PELK_KERNEL(pk_109, 0)

extern "C" __global__ void pk_186(const bf16*, const bf16*, bf16*) { never_launched(); }
PELK_KERNEL(pk_186, 0)

extern "C" __global__ void pk_191(const bf16*, int, const bf16*, const bf16*, const bf16*, bf16*) { never_launched(); }
PELK_KERNEL(pk_191, 0)
