// The staged road of the qwen4x hyper-connection mixer, as transformers' qwen4_exp GatedResidual
// and the decoder layer's injection compute it over S = 4 streams of H values a row:
//   normed = per-stream RMS norm of the S x H row (eps; weight 1 + w, the S x H hc_norm weights);
//   down = silu((normed W_down^T) / S); up = sigmoid(down W_up^T);
//   mixed = mean over the streams of up * normed (the next half-layer's input, H a row);
//   injection = 2 sigmoid((normed W_inject^T) / S), S a row;
//   after the half-layer: hidden[s] += out * injection[s] (the fold).
// The products are the plain or packed products of the layer step between these kernels. Order of
// sums: the norm sums a stream's squares over the block's threads, then a block tree; the mean adds
// the streams in order and divides by S. Every value is computed in f32 and rounded to bf16 once.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kStreams = 4;

__device__ __forceinline__ float mixer_sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// pk_165's body: one row of S streams of `width` values a block.
__device__ void stream_norms(const bf16* input, const bf16* weight, bf16* output, unsigned width, float eps,
                             int zero_centred) {
  __shared__ float scratch[32];
  const size_t row = size_t(blockIdx.x) * kStreams * width;
  const float offset = zero_centred ? 1.0f : 0.0f;
  for (unsigned s = 0; s < kStreams; ++s) {
    const bf16* x = input + row + s * width;
    float sum = 0.0f;
    for (unsigned i = threadIdx.x; i < width; i += blockDim.x) {
      const float v = __bfloat162float(x[i]);
      sum += v * v;
    }
    const float scale = rsqrtf(block_sum(sum, scratch) / float(width) + eps);
    for (unsigned i = threadIdx.x; i < width; i += blockDim.x)
      output[row + s * width + i] =
          __float2bfloat16(__bfloat162float(x[i]) * scale * (offset + __bfloat162float(weight[s * width + i])));
  }
}

// pk_164's body: the mixed input of one row's `width` values, a thread a value; the first threads
// of the row's first block turn the row's S injection logits into the injection weights in place.
__device__ void mix_streams(const bf16* up, const bf16* normed, bf16* inject, const bf16* extra, bf16* output,
                            unsigned width) {
  const size_t row = blockIdx.x;
  const unsigned i = blockIdx.y * blockDim.x + threadIdx.x;
  if (i < width) {
    float sum = 0.0f;
    for (unsigned s = 0; s < kStreams; ++s) {
      const size_t at = row * kStreams * width + s * width + i;
      sum += mixer_sigmoid(__bfloat162float(up[at])) * __bfloat162float(normed[at]);
    }
    float mixed = sum / float(kStreams);
    if (extra != nullptr) mixed += __bfloat162float(extra[row * width + i]);
    output[row * width + i] = __float2bfloat16(mixed);
  }
  if (inject != nullptr && blockIdx.y == 0 && threadIdx.x < kStreams) {
    bf16* w = inject + row * kStreams + threadIdx.x;
    *w = __float2bfloat16(2.0f * mixer_sigmoid(__bfloat162float(*w) / float(kStreams)));
  }
}

// pk_166's body: hidden[s] += out * injection[s] for one row, a thread a value of every stream.
__device__ void fold_injection(bf16* hidden, const bf16* out, const bf16* inject, unsigned width) {
  const size_t row = blockIdx.x;
  const unsigned i = blockIdx.y * blockDim.x + threadIdx.x;
  if (i >= width) return;
  const float o = __bfloat162float(out[row * width + i]);
  for (unsigned s = 0; s < kStreams; ++s) {
    bf16* h = hidden + row * kStreams * width + s * width + i;
    *h = __float2bfloat16(__bfloat162float(*h) + o * __bfloat162float(inject[row * kStreams + s]));
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The per-stream norm, a row a block of 1024: hidden rows (S x width), the S x width weights, the
// normed rows, width (up to 4096), epsilon, 1 for zero-centred weights (1 + w).
extern "C" __global__ void __launch_bounds__(1024)
    pk_165(const bf16* input, const bf16* weight, bf16* output, unsigned width, float eps, int zero_centred) {
  stream_norms(input, weight, output, width, eps, zero_centred);
}
PELK_KERNEL(pk_165, 1024)

// The bottleneck's activation in place, silu(x / S), over n values.
extern "C" __global__ void __launch_bounds__(256) pk_183(bf16* values, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = __bfloat162float(values[i]) / float(kStreams);
  values[i] = __float2bfloat16(x * mixer_sigmoid(x));
}
PELK_KERNEL(pk_183, 256)

// The mixed input, (rows, ceil(width / 256)) blocks of 256: the up product (S x width a row), the
// normed rows, the injection logits (S a row, made weights in place; null: no gate matrix), rows
// added to the output (null: none), the output rows, width.
extern "C" __global__ void __launch_bounds__(256)
    pk_164(const bf16* up, const bf16* normed, bf16* inject, const bf16* extra, bf16* output, unsigned width) {
  mix_streams(up, normed, inject, extra, output, width);
}
PELK_KERNEL(pk_164, 256)

// The fold of a half-layer's output into the streams, (rows, ceil(width / 256)) blocks of 256:
// hidden rows (S x width, in place), the half-layer's output rows, the injection weights (S a row),
// width.
extern "C" __global__ void __launch_bounds__(256)
    pk_166(bf16* hidden, const bf16* out, const bf16* inject, unsigned width) {
  fold_injection(hidden, out, inject, width);
}
PELK_KERNEL(pk_166, 256)
