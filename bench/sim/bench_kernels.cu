// Kernels whose cost is the simulator's own: nothing, barriers, shuffles.
#include "common.cuh"

extern "C" __global__ void pb_empty() {}
PELK_KERNEL(pb_empty, 0)

extern "C" __global__ void pb_barriers(int rounds, int* out) {
  for (int i = 0; i < rounds; ++i) __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = rounds;
}
PELK_KERNEL(pb_barriers, 0)

extern "C" __global__ void pb_shuffles(int rounds, int* out) {
  int v = int(threadIdx.x);
  for (int i = 0; i < rounds; ++i) v += __shfl_xor_sync(0xffffffffu, v, 1);
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
PELK_KERNEL(pb_shuffles, 0)
