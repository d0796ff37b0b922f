// The probability of a draft: the softmax probability of the row's argmax id over its V logits,
// in float32: exp(0) / sum_i exp(logit_i - m), m the argmax logit (the row's maximum), the terms
// summed in index order (each thread a contiguous span, the spans then added in thread order), so
// the same row always gives the same value. One block of up to 1024 threads, one f32 out.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kDraftThreads = 1024;

__device__ void draft_probability(const bf16* logits, const float* argmax_logit, float* out, int vocab) {
  __shared__ float partial[kDraftThreads];
  const float m = *argmax_logit;
  const unsigned threads = blockDim.x, t = threadIdx.x;
  const unsigned per = (unsigned(vocab) + threads - 1) / threads;
  const unsigned from = t * per, to = min(unsigned(vocab), from + per);
  float sum = 0.0f;
  for (unsigned i = from; i < to; ++i) sum += expf(__bfloat162float(logits[i]) - m);
  partial[t] = sum;
  __syncthreads();
  if (t != 0) return;
  float total = 0.0f;
  for (unsigned i = 0; i < threads; ++i) total += partial[i];
  *out = total > 0.0f ? 1.0f / total : 0.0f;
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Slot 4 of the first set: the logits row (V bf16), the argmax logit (f32), the probability (f32),
// V.
extern "C" __global__ void __launch_bounds__(1024)
    pk_84(const bf16* logits, const float* argmax_logit, float* out, int vocab) {
  draft_probability(logits, argmax_logit, out, vocab);
}
PELK_KERNEL(pk_84, 1024)
