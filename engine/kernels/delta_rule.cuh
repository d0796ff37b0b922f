// The gated delta rule's shared pieces, as the Qwen 3.5 and qwen4x layer steps both run them: the
// causal convolution with its state, the gates of a token, where a token's q, k and v sit in the
// convolution output, the l2 norm of a head, and the token-by-token rule with a hook per token.
// The rule, per value head v (key head v / (nv / nk)): q and k l2-normalised (eps 1e-6), q scaled
// by 1/sqrt(128), beta = sigmoid(b), g = -exp(A_log) * softplus(a + dt_bias); S = S * exp(g);
// S += k (beta (v - S^T k))^T; out = S^T q. S is 128 x 128 f32, [key][value].
#pragma once

#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kLinearHead = 128;
constexpr unsigned kDeltaChunk = 64;  // tokens staged at once by the chunked kernel

__device__ __forceinline__ float silu(float x) { return x / (1.0f + expf(-x)); }
__device__ __forceinline__ float softplus(float x) { return x > 20.0f ? x : log1pf(expf(x)); }

// The gates of token t for value head `head`: the log of the decay, g, and beta.
__device__ __forceinline__ void delta_gate_logs(const bf16* ba, int ba_stride, const float* a_log, const bf16* dt_bias,
                                                unsigned t, unsigned head, unsigned value_heads, float& log_decay,
                                                float& beta) {
  const bf16* row = ba + size_t(t) * unsigned(ba_stride);
  const float b = __bfloat162float(row[head]), a = __bfloat162float(row[value_heads + head]);
  beta = 1.0f / (1.0f + expf(-b));
  log_decay = -expf(a_log[head]) * softplus(a + __bfloat162float(dt_bias[head]));
}

// The same gates with the decay exp(g) itself.
__device__ __forceinline__ void delta_gates(const bf16* ba, int ba_stride, const float* a_log, const bf16* dt_bias,
                                            unsigned t, unsigned head, unsigned value_heads, float& decay,
                                            float& beta) {
  delta_gate_logs(ba, ba_stride, a_log, dt_bias, t, head, value_heads, decay, beta);
  decay = expf(decay);
}

// Where token t's query, key and value of a value head start in the convolution output.
struct DeltaRows {
  const bf16 *q, *k, *v;
};

__device__ __forceinline__ DeltaRows delta_rows(const bf16* conv, int conv_stride, unsigned t, unsigned head,
                                                unsigned key_heads, unsigned value_heads) {
  const bf16* row = conv + size_t(t) * unsigned(conv_stride);
  const unsigned key_head = head / (value_heads / key_heads);
  return {row + key_head * kLinearHead, row + (key_heads + key_head) * kLinearHead,
          row + 2 * key_heads * kLinearHead + head * kLinearHead};
}

// pk_37's body: one channel per thread, tokens in order.
__device__ __forceinline__ void causal_conv_channel(const bf16* mixed, int mixed_stride, const bf16* w, bf16* state,
                                                    bf16* out, int rows, unsigned channels) {
  const unsigned c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= channels) return;
  float s0 = __bfloat162float(state[c]), s1 = __bfloat162float(state[channels + c]),
        s2 = __bfloat162float(state[2 * channels + c]);
  const float w0 = __bfloat162float(w[c * 4]), w1 = __bfloat162float(w[c * 4 + 1]), w2 = __bfloat162float(w[c * 4 + 2]),
              w3 = __bfloat162float(w[c * 4 + 3]);
  for (int t = 0; t < rows; ++t) {
    const float x = __bfloat162float(mixed[size_t(t) * unsigned(mixed_stride) + c]);
    out[size_t(t) * channels + c] = __float2bfloat16(silu(w0 * s0 + w1 * s1 + w2 * s2 + w3 * x));
    s0 = s1;
    s1 = s2;
    s2 = x;
  }
  state[c] = __float2bfloat16(s0);
  state[channels + c] = __float2bfloat16(s1);
  state[2 * channels + c] = __float2bfloat16(s2);
}

// The l2 norm's inverse of 128 values spread over a warp (four a lane).
__device__ __forceinline__ float warp_inverse_norm(const bf16* x, float out[4]) {
  const unsigned lane = threadIdx.x % 32;
  float sum = 0.0f;
  for (unsigned j = 0; j < 4; ++j) {
    out[j] = __bfloat162float(x[lane * 4 + j]);
    sum += out[j] * out[j];
  }
  return rsqrtf(warp_sum(sum) + 1e-6f);
}

// The token-by-token rule: thread j of a value head's block keeps the state's column j in
// registers and takes the tokens one by one; q and k are normalised in shared memory by the first
// two warps. After each token, every thread of the block calls finish(t, head, j, o) with its
// output o (all threads together, so that the hook may sum over the block); after the first
// token, a non-null `first_state` receives the head's state (the draft snapshot of a verification).
template <class Finish>
__device__ __forceinline__ void delta_rule_tokens_then(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride,
                                                       const float* a_log, const bf16* dt_bias, float* states, int rows,
                                                       int key_heads, int value_heads, float* first_state,
                                                       Finish finish) {
  __shared__ float q[kLinearHead], k[kLinearHead];
  const unsigned head = blockIdx.x, j = threadIdx.x, warp = j / 32, lane = j % 32;
  const unsigned nk = unsigned(key_heads), nv = unsigned(value_heads);
  float* state = states + size_t(head) * kLinearHead * kLinearHead;
  float column[kLinearHead];
  for (unsigned i = 0; i < kLinearHead; ++i) column[i] = state[i * kLinearHead + j];
  const float q_scale = rsqrtf(float(kLinearHead));
  for (int t = 0; t < rows; ++t) {
    const DeltaRows r = delta_rows(conv, conv_stride, unsigned(t), head, nk, nv);
    if (warp < 2) {
      float v[4];
      const float inv = warp_inverse_norm(warp == 0 ? r.q : r.k, v);
      for (unsigned x = 0; x < 4; ++x) (warp == 0 ? q : k)[lane * 4 + x] = v[x] * inv * (warp == 0 ? q_scale : 1.0f);
    }
    __syncthreads();
    float decay, beta;
    delta_gates(ba, ba_stride, a_log, dt_bias, unsigned(t), head, nv, decay, beta);
    float remembered = 0.0f;
    for (unsigned i = 0; i < kLinearHead; ++i) {
      column[i] *= decay;
      remembered += column[i] * k[i];
    }
    const float delta = (__bfloat162float(r.v[j]) - remembered) * beta;
    float o = 0.0f;
    for (unsigned i = 0; i < kLinearHead; ++i) {
      column[i] += k[i] * delta;
      o += column[i] * q[i];
    }
    if (t == 0 && first_state != nullptr) {
      float* snapshot = first_state + size_t(head) * kLinearHead * kLinearHead;
      for (unsigned i = 0; i < kLinearHead; ++i) snapshot[i * kLinearHead + j] = column[i];
    }
    finish(unsigned(t), head, j, o);
    __syncthreads();  // q and k are read before the next token overwrites them
  }
  for (unsigned i = 0; i < kLinearHead; ++i) state[i * kLinearHead + j] = column[i];
}

// Each output rounded to bf16 into rows of nv x 128.
struct DeltaOutputRows {
  bf16* out;
  unsigned value_heads;
  __device__ void operator()(unsigned t, unsigned head, unsigned j, float o) const {
    out[size_t(t) * value_heads * kLinearHead + head * kLinearHead + j] = __float2bfloat16(o);
  }
};

}  // namespace pelk_kernels
