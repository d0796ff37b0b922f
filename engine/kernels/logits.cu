// Kernels over rows of vocabulary logits (bf16, one block of 1024 threads per row): the argmax, the
// 64 best candidates, and the sum of exponentials the GPU sampler normalises with.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kNoId = 0xFFFFFFFFu;

// A logit's place in the order of the logits as one number, larger first: the value's bits made
// monotonic (-0 as 0) over the bits 47..32, the id reversed below them, so that no two are equal.
__device__ __forceinline__ unsigned long long order_key(unsigned short bits, unsigned id) {
  if ((bits & 0x7FFFu) == 0) bits = 0;
  unsigned ordered = (bits & 0x8000u) ? (~bits & 0xFFFFu) : (bits | 0x8000u);
  return (static_cast<unsigned long long>(ordered) << 32) | (0xFFFFFFFFu - id);
}

__device__ __forceinline__ bool is_nan_bits(unsigned short bits) { return (bits & 0x7FFFu) > 0x7F80u; }

constexpr int kKeyBits = 48;
constexpr int kDigitBits = 8;
constexpr unsigned kDigits = 1u << kDigitBits;

constexpr unsigned kCandidates = 64;

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Logits, width, ids out (u32 a row), values out (f32 a row): the largest logit of each row, the
// lowest id among equals (NaN logits are never chosen; a row of NaN gives no id and -inf).
extern "C" __global__ void __launch_bounds__(1024) pk_0(const bf16* logits, int width, unsigned* ids, float* values) {
  __shared__ unsigned long long best;  // 0: no key yet (every logit's key is above it)
  const unsigned short* row =
      reinterpret_cast<const unsigned short*>(logits) + size_t(blockIdx.x) * unsigned(width);
  if (threadIdx.x == 0) best = 0;
  __syncthreads();
  unsigned long long mine = 0;
  for (unsigned i = threadIdx.x; i < unsigned(width); i += blockDim.x) {
    unsigned short bits = row[i];
    if (is_nan_bits(bits)) continue;
    unsigned long long key = order_key(bits, i);
    if (key > mine) mine = key;
  }
  if (mine) atomicMax(&best, mine);
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned id = best ? 0xFFFFFFFFu - unsigned(best & 0xFFFFFFFFu) : kNoId;
    ids[blockIdx.x] = id;
    values[blockIdx.x] = best ? __bfloat162float(logits[size_t(blockIdx.x) * unsigned(width) + id]) : -INFINITY;
  }
}
PELK_KERNEL(pk_0, 1024)

// Logits, width, ids out (64 u32 a row), values out (64 f32 a row): the 64 largest logits of each
// row, largest first, the lower id first among equals; past the row's non-NaN logits, no id and
// -inf. The 64th key is found digit by digit (a radix select over the keys' 48 bits), the keys at
// or above it are gathered, and each one's rank among them is its place: a few block barriers a
// row rather than a block-wide reduction per candidate.
extern "C" __global__ void __launch_bounds__(1024)
    pk_197(const bf16* logits, int width, unsigned* ids, float* values) {
  __shared__ unsigned counts[kDigits];
  __shared__ unsigned long long chosen[kCandidates];
  __shared__ unsigned long long found_prefix;
  __shared__ unsigned found_left, taken;
  const unsigned short* row =
      reinterpret_cast<const unsigned short*>(logits) + size_t(blockIdx.x) * unsigned(width);
  const unsigned n = unsigned(width);

  unsigned long long prefix = 0, mask = 0;
  unsigned left = 0;  // how many of the best keys under `prefix` are still to be passed over
  if (threadIdx.x == 0) taken = 0;
  for (int shift = kKeyBits - kDigitBits; shift >= 0; shift -= kDigitBits) {
    for (unsigned d = threadIdx.x; d < kDigits; d += blockDim.x) counts[d] = 0;
    __syncthreads();
    for (unsigned i = threadIdx.x; i < n; i += blockDim.x) {
      unsigned short bits = row[i];
      if (is_nan_bits(bits)) continue;
      unsigned long long key = order_key(bits, i);
      if ((key & mask) == prefix) atomicAdd(&counts[unsigned(key >> shift) & (kDigits - 1)], 1u);
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      if (shift == kKeyBits - kDigitBits) {
        unsigned valid = 0;
        for (unsigned d = 0; d < kDigits; ++d) valid += counts[d];
        left = valid < kCandidates ? valid : kCandidates;
      }
      unsigned above = 0;
      int digit = int(kDigits) - 1;
      while (digit > 0 && above + counts[digit] < left) above += counts[digit--];
      found_prefix = prefix | (static_cast<unsigned long long>(digit) << shift);
      found_left = left - above;
    }
    __syncthreads();
    prefix = found_prefix;
    left = found_left;
    mask |= static_cast<unsigned long long>(kDigits - 1) << shift;
  }
  // `prefix` is now the 64th best key (or the row's last non-NaN one); with no key at all, nothing.
  const bool any = left > 0;
  __syncthreads();
  if (any) {
    for (unsigned i = threadIdx.x; i < n; i += blockDim.x) {
      unsigned short bits = row[i];
      if (is_nan_bits(bits)) continue;
      unsigned long long key = order_key(bits, i);
      if (key >= prefix) chosen[atomicAdd(&taken, 1u)] = key;
    }
  }
  __syncthreads();
  const unsigned count = taken;
  const size_t out = size_t(blockIdx.x) * kCandidates;
  if (threadIdx.x < count) {
    unsigned long long key = chosen[threadIdx.x];
    unsigned rank = 0;
    for (unsigned j = 0; j < count; ++j) rank += chosen[j] > key;
    unsigned id = 0xFFFFFFFFu - unsigned(key & 0xFFFFFFFFu);
    ids[out + rank] = id;
    values[out + rank] = __bfloat162float(logits[size_t(blockIdx.x) * n + id]);
  } else if (threadIdx.x < kCandidates) {
    ids[out + threadIdx.x] = kNoId;
    values[out + threadIdx.x] = -INFINITY;
  }
}
PELK_KERNEL(pk_197, 1024)

// Logits, width, the row's largest logit (f32 a row), temperature, sums out (f64 a row):
// the sum over the row of exp((logit - largest) / temperature).
extern "C" __global__ void __launch_bounds__(1024)
    pk_41(const bf16* logits, int width, const float* largest, float temperature, double* sums) {
  __shared__ double scratch[32];
  const bf16* row = logits + size_t(blockIdx.x) * unsigned(width);
  float top = largest[blockIdx.x];
  double sum = 0.0;
  for (unsigned i = threadIdx.x; i < unsigned(width); i += blockDim.x)
    sum += double(expf((__bfloat162float(row[i]) - top) / temperature));
  for (int offset = 16; offset > 0; offset >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
  unsigned lane = threadIdx.x & 31u, warp = threadIdx.x >> 5, warps = (blockDim.x + 31) / 32;
  if (lane == 0) scratch[warp] = sum;
  __syncthreads();
  if (warp == 0) {
    sum = lane < warps ? scratch[lane] : 0.0;
    for (int offset = 16; offset > 0; offset >>= 1) sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    if (lane == 0) sums[blockIdx.x] = sum;
  }
}
PELK_KERNEL(pk_41, 1024)
