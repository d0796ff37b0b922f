// Kernels that exercise the device's execution model: shared-memory reductions, warp shuffles and
// votes, atomics, dynamic shared memory, and a kernel that waits for the host.
#include "common.cuh"

using namespace pelk_kernels;

// out[block] = sum of the block's slice of x (blockDim.x values each), through dynamic shared memory.
extern "C" __global__ void pt_block_sum(const float* x, float* out, unsigned n) {
  PELK_DYNAMIC_SHARED(float, partial);
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  partial[threadIdx.x] = i < n ? x[i] : 0.0f;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride >>= 1) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}
PELK_KERNEL(pt_block_sum, 1024)

// counts[bucket] += 1 for every value, with global atomics; *total += every value (float atomics);
// *max_bits = the largest value's bits (integer atomic max over non-negative floats).
extern "C" __global__ void pt_histogram(const float* x, unsigned n, unsigned buckets, unsigned* counts, float* total,
                                        int* max_bits) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    float v = x[i];
    unsigned b = min(unsigned(v * float(buckets)), buckets - 1);
    atomicAdd(&counts[b], 1u);
    atomicAdd(total, v);
    atomicMax(max_bits, __float_as_int(v));
  }
}
PELK_KERNEL(pt_histogram, 0)

// Per warp of 32 values: the prefix sum (shfl_up), the warp maximum (shfl_xor), the ballot of
// positive values, the lane-0 broadcast (shfl), and the values moved down by one lane (shfl_down).
extern "C" __global__ void pt_warp_ops(const int* x, int* prefix, int* warp_max, unsigned* ballot, int* first,
                                       int* down) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned lane = threadIdx.x & 31u;
  int v = x[i];
  int p = v;
  for (unsigned d = 1; d < 32; d <<= 1) {
    int o = __shfl_up_sync(0xffffffffu, p, d);
    if (lane >= d) p += o;
  }
  prefix[i] = p;
  int m = v;
  for (int o = 16; o > 0; o >>= 1) m = max(m, __shfl_xor_sync(0xffffffffu, m, o));
  unsigned b = __ballot_sync(0xffffffffu, v > 0);
  int f = __shfl_sync(0xffffffffu, v, 0);
  int dn = __shfl_down_sync(0xffffffffu, v, 1);
  if (lane == 0) {
    warp_max[i / 32] = m;
    ballot[i / 32] = b;
  }
  first[i] = f;
  down[i] = dn;
}
PELK_KERNEL(pt_warp_ops, 0)

// Rows of `width` floats: out = x / sum(x) per row, the sum by warp shuffles and shared memory.
extern "C" __global__ void pt_row_normalise(const float* x, float* out, unsigned width) {
  __shared__ float scratch[32];
  const float* row = x + size_t(blockIdx.x) * width;
  float s = 0.0f;
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) s += row[i];
  float total = block_sum(s, scratch);
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) out[size_t(blockIdx.x) * width + i] = row[i] / total;
}
PELK_KERNEL(pt_row_normalise, 1024)

// Waits until the host sets *flag, then writes 1 to *done: holds a stream for the event tests.
extern "C" __global__ void pt_wait_for_host(volatile int* flag, int* done) {
  while (*flag == 0) {
  }
  *done = 1;
}
PELK_KERNEL(pt_wait_for_host, 1)

// Threads that wait at different barriers: the simulator reports the launch as failed.
extern "C" __global__ void pt_divergent_barrier(int* out) {
  if (threadIdx.x == 0) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  out[threadIdx.x] = 1;
}
PELK_KERNEL(pt_divergent_barrier, 0)

// Block votes: out[block] = (count of positive values, any positive, all positive), twice over
// with a plain barrier between, so that consecutive votes do not mix.
extern "C" __global__ void pt_block_votes(const int* x, int* out) {
  int v = x[blockIdx.x * blockDim.x + threadIdx.x];
  int count = __syncthreads_count(v > 0);
  int any = __syncthreads_or(v > 0);
  __syncthreads();
  int all = __syncthreads_and(v > 0);
  int again = __syncthreads_count(v > 0);
  if (threadIdx.x == 0) {
    out[blockIdx.x * 4 + 0] = count;
    out[blockIdx.x * 4 + 1] = any;
    out[blockIdx.x * 4 + 2] = all;
    out[blockIdx.x * 4 + 3] = again;
  }
}
PELK_KERNEL(pt_block_votes, 0)
