// Statistics of bf16 key and value rows for the KV tables' calibration, in the terms of the lossless
// KV cache's format (gpulib/FORMATS.md): a value's class is bits 14..8 (0..127), and a channel's
// window is the 8 classes from its base (a base above 120 counts as 120).
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kClasses = 128;
constexpr unsigned kStatChannels = 16;  // channels of one histogram block

__device__ __forceinline__ unsigned value_class(bf16 v) { return (__bfloat16_as_ushort(v) >> 8) & 127u; }

__device__ __forceinline__ unsigned outside_window(bf16 v, unsigned char base) {
  unsigned b = min(unsigned(base), 120u), k = value_class(v);
  return (k < b || k >= b + 8) ? 1u : 0u;
}

constexpr unsigned kLeafPositions = 16;
constexpr unsigned kLeafHeadChannels = 128;
constexpr unsigned kInlineEntries = 3;  // held in the leaf head itself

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
    outside += outside_window(source[size_t(r) * unsigned(stride) + c], bases[c]);
  }
  if (outside) atomicAdd(&block_count, outside);
  __syncthreads();
  if (threadIdx.x == 0 && block_count) atomicAdd(counter, (unsigned long long)block_count);
}
PELK_KERNEL(pk_107, 256)

// Key rows, their stride, value rows, their stride, key bases, value bases (a byte a channel),
// kv_heads, first block, needs: block (blockIdx.x, KV head blockIdx.y) covers 16 positions of the
// rows given; its leaf head's need, the count of its keys and values outside their windows, goes to
// needs[(first block + blockIdx.x) x kv_heads + head]. Block 128: a thread a channel.
extern "C" __global__ void __launch_bounds__(128)
    pk_106(const bf16* keys, int key_stride, const bf16* values, int value_stride, const unsigned char* key_bases,
           const unsigned char* value_bases, int kv_heads, int first_block, unsigned* needs) {
  __shared__ unsigned count;
  if (threadIdx.x == 0) count = 0;
  __syncthreads();
  unsigned head = blockIdx.y, mine = 0;
  for (unsigned c = threadIdx.x; c < kLeafHeadChannels; c += blockDim.x) {
    unsigned ch = head * kLeafHeadChannels + c;
    for (unsigned p = 0; p < kLeafPositions; ++p) {
      size_t row = size_t(blockIdx.x) * kLeafPositions + p;
      mine += outside_window(keys[row * unsigned(key_stride) + ch], key_bases[ch]);
      mine += outside_window(values[row * unsigned(value_stride) + ch], value_bases[ch]);
    }
  }
  if (mine) atomicAdd(&count, mine);
  __syncthreads();
  if (threadIdx.x == 0) needs[(size_t(unsigned(first_block)) + blockIdx.x) * unsigned(kv_heads) + head] = count;
}
PELK_KERNEL(pk_106, 128)

// Key rows, their stride, value rows, their stride, key bases, value bases, kv_heads, layer, layers,
// first token, needs (u32), counts (u16), both token-major [token x layers + layer]: row r is token
// first + r alone at position 0. Its need is the bay words a leaf holding it takes, the sum over KV
// heads of the head's keys and values outside their windows beyond the 3 inline entries; its count
// the number of those values in all heads (at most 65535). Block 32 x kv_heads: a warp a KV head.
extern "C" __global__ void __launch_bounds__(1024)
    pk_108(const bf16* keys, int key_stride, const bf16* values, int value_stride, const unsigned char* key_bases,
           const unsigned char* value_bases, int kv_heads, int layer, int layers, int first_token, unsigned* needs,
           unsigned short* counts) {
  __shared__ unsigned need, total;
  if (threadIdx.x == 0) need = total = 0;
  __syncthreads();
  unsigned head = threadIdx.x / 32, lane = threadIdx.x % 32, mine = 0;
  size_t row = blockIdx.x;
  if (head < unsigned(kv_heads)) {
    for (unsigned c = lane; c < kLeafHeadChannels; c += 32) {
      unsigned ch = head * kLeafHeadChannels + c;
      mine += outside_window(keys[row * unsigned(key_stride) + ch], key_bases[ch]);
      mine += outside_window(values[row * unsigned(value_stride) + ch], value_bases[ch]);
    }
  }
  for (int offset = 16; offset > 0; offset >>= 1) mine += __shfl_xor_sync(0xffffffffu, mine, offset);
  if (lane == 0 && mine) {
    atomicAdd(&total, mine);
    if (mine > kInlineEntries) atomicAdd(&need, mine - kInlineEntries);
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    size_t at = (size_t(unsigned(first_token)) + blockIdx.x) * unsigned(layers) + unsigned(layer);
    needs[at] = need;
    counts[at] = (unsigned short)min(total, 65535u);
  }
}
PELK_KERNEL(pk_108, 1024)
