// The second product's split sums of one pair and the closing sum of a row's pairs, shared by the
// experts kernels, which differ only in how a weight is decoded.
#pragma once

#include "common.cuh"

namespace pelk_kernels {

// Pair blockIdx.x, split blockIdx.y, outputs 1024 blockIdx.z .. + 1023 (4 a thread): the pair's
// neurons n0 .. n1 - 1 of split s (n0 = N s / splits, n1 = N (s + 1) / splits) in ascending order,
// one fused multiply-add a neuron from 0, skipping neurons whose activation is zero, into
// partial[(s P + pair) H + h] with P = gridDim.x. `weight(n, h)` decodes neuron n's weight of output h.
template <class Weight>
__device__ __forceinline__ void split_pair_sums(const bf16* act, float* partial, unsigned N, unsigned H,
                                                unsigned splits, Weight weight) {
  unsigned pair = blockIdx.x, split = blockIdx.y;
  unsigned n0 = unsigned((unsigned long long)N * split / splits);
  unsigned n1 = unsigned((unsigned long long)N * (split + 1) / splits);
  const bf16* a = act + size_t(pair) * N;
  float* out = partial + (size_t(split) * gridDim.x + pair) * H;
  for (unsigned q = 0; q < 4; ++q) {
    unsigned h = blockIdx.z * 1024 + threadIdx.x * 4 + q;
    if (h >= H) break;
    float acc = 0.0f;
    for (unsigned n = n0; n < n1; ++n) {
      float av = __bfloat162float(a[n]);
      if (av == 0.0f) continue;
      acc = fmaf(av, weight(n, h), acc);
    }
    out[h] = acc;
  }
}

// Output h of row `row`: per choice c in order whose id is 0 to experts - 1, the pair's split sums
// added in split order (from split 0's, split s at partial[(s pairs + pair) H + h]), then
// acc = fma(weight, that, acc) from 0.
__device__ __forceinline__ float weighted_pair_sums(const float* partial, const float* weights, const long long* ids,
                                                    unsigned experts, unsigned k, unsigned H, unsigned splits,
                                                    unsigned row, unsigned h, size_t pairs) {
  float acc = 0.0f;
  for (unsigned c = 0; c < k; ++c) {
    size_t pair = size_t(row) * k + c;
    long long id = ids[pair];
    if (id < 0 || id >= (long long)experts) continue;
    float sum = partial[pair * H + h];
    for (unsigned s = 1; s < splits; ++s) sum += partial[(s * pairs + pair) * H + h];
    acc = fmaf(weights[pair], sum, acc);
  }
  return acc;
}

}  // namespace pelk_kernels
