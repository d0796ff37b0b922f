// The closing sum of a row's pairs, shared by the reduces of the experts kernels.
#pragma once

#include "common.cuh"

namespace pelk_kernels {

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
