// The online softmax of one query row of a 256-wide head over cached positions, a warp a row with
// eight values a lane: scores in base 2 (the scale folds in log2(e)), the running maximum, sum and
// weighted values in f32. The caches hold bf16 rows at [position][kv head][256]. Also the walk
// over an indexer's selection of positions and the head's output under its sigmoid gate, which the
// attention kernels over selected positions share.
#pragma once

#include <climits>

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

// The lane's eight values of a 256-wide query head.
__device__ __forceinline__ void load_query_head(float q[8], const bf16* head) {
  const bf16* mine = head + (threadIdx.x % 32) * 8;
  for (unsigned j = 0; j < 8; ++j) q[j] = __bfloat162float(mine[j]);
}

// Entries from..to of a row's selection folded into its softmax, in order: -1 is none and a
// position past the row's own is never attended. Stops once `limit` positions are taken and
// answers the count taken.
__device__ __forceinline__ int attend_selection(RowSoftmax& r, const float* q, const bf16* keys, const bf16* values,
                                                unsigned kv, unsigned kv_head, const int* chosen, unsigned from,
                                                unsigned to, int position, float scale, int limit = INT_MAX) {
  int taken = 0;
  for (unsigned j = from; j < to && taken < limit; ++j)
    if (chosen[j] >= 0 && chosen[j] <= position) {
      attend_position(r, q, keys, values, kv, kv_head, unsigned(chosen[j]), scale);
      ++taken;
    }
  return taken;
}

// The head's output: the softmax's weighted values times sigmoid of the head's gate (256 values
// of the attention projection row); 0 where nothing was attended.
__device__ __forceinline__ void store_gated_head(const RowSoftmax& r, const bf16* gate, bf16* out) {
  const unsigned at = (threadIdx.x % 32) * 8;
  for (unsigned j = 0; j < 8; ++j) {
    const float g = __bfloat162float(gate[at + j]);
    out[at + j] = __float2bfloat16(r.sum > 0.0f ? r.acc[j] / r.sum / (1.0f + expf(-g)) : 0.0f);
  }
}

}  // namespace pelk_kernels
