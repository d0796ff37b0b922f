// Statistics of bf16 key and value rows for the KV tables' calibration, in the terms of the lossless
// KV cache's format (gpulib/FORMATS.md): a value's class is bits 14..8 (0..127), and a channel's
// window is the 8 classes from its base (a base above 120 counts as 120).
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kClasses = 128;
constexpr unsigned kStatChannels = 16;  // channels of one histogram block

__device__ __forceinline__ unsigned value_class(bf16 v) { return (__bfloat16_as_ushort(v) >> 8) & 127u; }

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Source rows, row stride (elements), rows, channels, histogram slice (128 u32 counts a channel,
// channel-major): adds each channel's class counts. Grid channels / 16, block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_105(const bf16* source, int stride, int rows, int channels, unsigned* histogram) {
  __shared__ unsigned counts[kStatChannels * kClasses];
  for (unsigned i = threadIdx.x; i < kStatChannels * kClasses; i += blockDim.x) counts[i] = 0;
  __syncthreads();
  unsigned first = blockIdx.x * kStatChannels;
  for (unsigned x = threadIdx.x; x < unsigned(rows) * kStatChannels; x += blockDim.x) {
    unsigned r = x / kStatChannels, c = x % kStatChannels;
    atomicAdd(&counts[c * kClasses + value_class(source[size_t(r) * unsigned(stride) + first + c])], 1u);
  }
  __syncthreads();
  for (unsigned i = threadIdx.x; i < kStatChannels * kClasses; i += blockDim.x)
    if (counts[i]) atomicAdd(&histogram[size_t(first) * kClasses + i], counts[i]);
}
PELK_KERNEL(pk_105, 256)

// Source rows, row stride, rows, channels, bases (a byte a channel), counter (u64): adds the number
// of values whose class lies outside their channel's window. Any grid of 256-thread blocks.
extern "C" __global__ void __launch_bounds__(256)
    pk_107(const bf16* source, int stride, int rows, int channels, const unsigned char* bases,
           unsigned long long* counter) {
  __shared__ unsigned block_count;
  if (threadIdx.x == 0) block_count = 0;
  __syncthreads();
  size_t total = size_t(unsigned(rows)) * unsigned(channels);
  unsigned outside = 0;
  for (size_t x = size_t(blockIdx.x) * blockDim.x + threadIdx.x; x < total; x += size_t(gridDim.x) * blockDim.x) {
    unsigned r = unsigned(x / unsigned(channels)), c = unsigned(x % unsigned(channels));
    unsigned base = min(unsigned(bases[c]), 120u);
    unsigned k = value_class(source[size_t(r) * unsigned(stride) + c]);
    outside += (k < base || k >= base + 8) ? 1u : 0u;
  }
  if (outside) atomicAdd(&block_count, outside);
  __syncthreads();
  if (threadIdx.x == 0 && block_count) atomicAdd(counter, (unsigned long long)block_count);
}
PELK_KERNEL(pk_107, 256)
