// The online softmax of one query row of a 256-wide head over cached positions, a warp a row with
// eight values a lane: scores in base 2 (the scale folds in log2(e)), the running maximum, sum and
// weighted values in f32. The caches hold bf16 rows at [position][kv head][256].
#pragma once

#include "common.cuh"

namespace pelk_kernels {

struct RowSoftmax {
  float max = -INFINITY, sum = 0.0f, acc[8] = {};
};

// Position p of KV head `kv_head` (of kv) folded into the row's softmax; every lane calls it.
__device__ __forceinline__ void attend_position(RowSoftmax& r, const float* q, const bf16* keys, const bf16* values,
                                                unsigned kv, unsigned kv_head, unsigned p, float scale) {
  const unsigned lane = threadIdx.x % 32;
  const size_t at = (size_t(p) * kv + kv_head) * 256 + lane * 8;
  float dot = 0.0f;
  for (unsigned j = 0; j < 8; ++j) dot += q[j] * __bfloat162float(keys[at + j]);
  const float score = warp_sum(dot) * scale;
  const float m = fmaxf(r.max, score);
  const float keep = exp2f(r.max - m), weight = exp2f(score - m);
  r.sum = r.sum * keep + weight;
  for (unsigned j = 0; j < 8; ++j) r.acc[j] = r.acc[j] * keep + weight * __bfloat162float(values[at + j]);
  r.max = m;
}

}  // namespace pelk_kernels
