// What every kernel source includes: the bf16 type and the registration of exported kernels, for
// nvcc and for the simulator's CPU build alike (sim/cuda_cpu.h, force-included there).
#pragma once

#ifdef __CUDACC__
#include <cuda_bf16.h>
#include <cuda_fp16.h>
// Kernels register only in the CPU build; the image names them in its symbol table.
#define PELK_KERNEL(name, max_threads)
#define PELK_DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]
#endif

namespace pelk_kernels {

using bf16 = __nv_bfloat16;

// Sum over a warp; every lane gets the total.
__device__ __forceinline__ float warp_sum(float v) {
  for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_xor_sync(0xffffffffu, v, offset);
  return v;
}

// Sum over the block; every thread gets the total. `scratch` holds one float per warp (32).
__device__ __forceinline__ float block_sum(float v, float* scratch) {
  unsigned lane = threadIdx.x & 31u, warp = threadIdx.x >> 5;
  unsigned warps = (blockDim.x + 31) / 32;
  v = warp_sum(v);
  __syncthreads();  // scratch may still be read by an earlier call
  if (lane == 0) scratch[warp] = v;
  __syncthreads();
  v = lane < warps ? scratch[lane] : 0.0f;
  return warp_sum(v);
}

}  // namespace pelk_kernels
