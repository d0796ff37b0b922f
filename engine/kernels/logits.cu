// Kernels over rows of vocabulary logits (bf16, one block of 1024 threads per row): the argmax, the
// 64 best candidates, and the sum of exponentials the GPU sampler normalises with.
#include "common.cuh"

namespace pelk_kernels {

// A logit and its token id, ordered by value, then by the lower id (so the order is total).
struct Scored {
  float value;
  unsigned id;
};

__device__ __forceinline__ bool better(Scored a, Scored b) {
  return a.value > b.value || (a.value == b.value && a.id < b.id);
}

constexpr unsigned kNoId = 0xFFFFFFFFu;

// The best of the block; every thread gets it. `scratch` holds one entry per warp (32).
__device__ Scored block_best(Scored s, Scored* scratch) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    Scored o{__shfl_xor_sync(0xffffffffu, s.value, offset), __shfl_xor_sync(0xffffffffu, s.id, offset)};
    if (better(o, s)) s = o;
  }
  unsigned lane = threadIdx.x & 31u, warp = threadIdx.x >> 5, warps = (blockDim.x + 31) / 32;
  __syncthreads();  // scratch may still be read by an earlier call
  if (lane == 0) scratch[warp] = s;
  __syncthreads();
  s = lane < warps ? scratch[lane] : Scored{-INFINITY, kNoId};
  for (int offset = 16; offset > 0; offset >>= 1) {
    Scored o{__shfl_xor_sync(0xffffffffu, s.value, offset), __shfl_xor_sync(0xffffffffu, s.id, offset)};
    if (better(o, s)) s = o;
  }
  return s;
}

// The best entry of the row, or with `after` the best that comes after it in the order (NaN logits
// are never chosen).
__device__ Scored best_after(const bf16* row, unsigned width, const Scored* after, Scored* scratch) {
  Scored best{-INFINITY, kNoId};
  for (unsigned i = threadIdx.x; i < width; i += blockDim.x) {
    Scored c{__bfloat162float(row[i]), i};
    if ((!after || better(*after, c)) && better(c, best)) best = c;
  }
  return block_best(best, scratch);
}

constexpr unsigned kCandidates = 64;

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Logits, width, ids out (u32 a row), values out (f32 a row): the largest logit of each row, the
// lowest id among equals.
extern "C" __global__ void __launch_bounds__(1024) pk_0(const bf16* logits, int width, unsigned* ids, float* values) {
  __shared__ Scored scratch[32];
  Scored best = best_after(logits + size_t(blockIdx.x) * unsigned(width), unsigned(width), nullptr, scratch);
  if (threadIdx.x == 0) {
    ids[blockIdx.x] = best.id;
    values[blockIdx.x] = best.value;
  }
}
PELK_KERNEL(pk_0, 1024)

// Logits, width, ids out (64 u32 a row), values out (64 f32 a row): the 64 largest logits of each
// row, largest first, the lower id first among equals.
extern "C" __global__ void __launch_bounds__(1024)
    pk_197(const bf16* logits, int width, unsigned* ids, float* values) {
  __shared__ Scored scratch[32];
  const bf16* row = logits + size_t(blockIdx.x) * unsigned(width);
  Scored last{};
  for (unsigned j = 0; j < kCandidates; ++j) {
    last = best_after(row, unsigned(width), j ? &last : nullptr, scratch);
    if (threadIdx.x == 0) {
      ids[blockIdx.x * kCandidates + j] = last.id;
      values[blockIdx.x * kCandidates + j] = last.value;
    }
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
