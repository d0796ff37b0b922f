// Linear attention of the Qwen 3.5 layer step. The convolution is SiLU of the depthwise causal
// convolution of width 4 over the q, k and v channels, its state the last 3 inputs (bf16, 3 rows
// of C). The gated delta rule, per value head v (key head v / (nv / nk)): q and k l2-normalised
// (eps 1e-6), q scaled by 1/sqrt(128), beta = sigmoid(b), g = -exp(A_log) * softplus(a + dt_bias);
// S = S * exp(g); S += k (beta (v - S^T k))^T; out = S^T q. S is 128 x 128 f32, [key][value], kept
// across calls. Rows between kernels are bf16.
#include "delta_rule.cuh"

namespace pelk_kernels {

// pk_59's body: the block holds half of a value head's state (64 value columns, blockIdx.y picks
// the half) in shared memory and stages the normalised q and k and the gates of 64 tokens at a
// time; four threads share a column, 32 keys each, and meet through warp shuffles.
__device__ void delta_rule_chunks(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride, const float* a_log,
                                  const bf16* dt_bias, float* states, bf16* out, int rows, int key_heads,
                                  int value_heads) {
  PELK_DYNAMIC_SHARED(unsigned char, raw);
  constexpr unsigned kHalf = kLinearHead / 2;
  float* s = reinterpret_cast<float*>(raw);  // [128 keys][64 columns]
  float* qs = s + kLinearHead * kHalf;         // [64 tokens][128]
  float* ks = qs + kDeltaChunk * kLinearHead;  // [64 tokens][128]
  float* decays = ks + kDeltaChunk * kLinearHead;
  float* betas = decays + kDeltaChunk;
  const unsigned head = blockIdx.x, half = blockIdx.y, tid = threadIdx.x;
  const unsigned warp = tid / 32, lane = tid % 32, warps = blockDim.x / 32;
  const unsigned column = tid / 4, part = tid % 4;  // keys part x 32 .. part x 32 + 31
  const unsigned nk = unsigned(key_heads), nv = unsigned(value_heads);
  float* state = states + size_t(head) * kLinearHead * kLinearHead + half * kHalf;
  for (unsigned x = tid; x < kLinearHead * kHalf; x += blockDim.x)
    s[x] = state[(x / kHalf) * kLinearHead + x % kHalf];
  const float q_scale = rsqrtf(float(kLinearHead));
  for (unsigned first = 0; first < unsigned(rows); first += kDeltaChunk) {
    const unsigned count = min(kDeltaChunk, unsigned(rows) - first);
    __syncthreads();  // the previous chunk is done with the staged rows
    for (unsigned c = warp; c < count; c += warps) {
      const DeltaRows r = delta_rows(conv, conv_stride, first + c, head, nk, nv);
      float v[4];
      float inv = warp_inverse_norm(r.q, v);
      for (unsigned x = 0; x < 4; ++x) qs[c * kLinearHead + lane * 4 + x] = v[x] * inv * q_scale;
      inv = warp_inverse_norm(r.k, v);
      for (unsigned x = 0; x < 4; ++x) ks[c * kLinearHead + lane * 4 + x] = v[x] * inv;
    }
    for (unsigned c = tid; c < count; c += blockDim.x)
      delta_gates(ba, ba_stride, a_log, dt_bias, first + c, head, nv, decays[c], betas[c]);
    __syncthreads();
    for (unsigned c = 0; c < count; ++c) {
      const unsigned t = first + c;
      const float* k = ks + c * kLinearHead + part * 32;
      const float* q = qs + c * kLinearHead + part * 32;
      float* mine = s + part * 32 * kHalf + column;
      float remembered = 0.0f;
      for (unsigned i = 0; i < 32; ++i) {
        mine[i * kHalf] *= decays[c];
        remembered += mine[i * kHalf] * k[i];
      }
      remembered += __shfl_xor_sync(0xffffffffu, remembered, 1);
      remembered += __shfl_xor_sync(0xffffffffu, remembered, 2);
      const DeltaRows r = delta_rows(conv, conv_stride, t, head, nk, nv);
      const float delta = (__bfloat162float(r.v[half * kHalf + column]) - remembered) * betas[c];
      float o = 0.0f;
      for (unsigned i = 0; i < 32; ++i) {
        mine[i * kHalf] += k[i] * delta;
        o += mine[i * kHalf] * q[i];
      }
      o += __shfl_xor_sync(0xffffffffu, o, 1);
      o += __shfl_xor_sync(0xffffffffu, o, 2);
      if (part == 0) out[size_t(t) * nv * kLinearHead + head * kLinearHead + half * kHalf + column] = __float2bfloat16(o);
    }
  }
  __syncthreads();
  for (unsigned x = tid; x < kLinearHead * kHalf; x += blockDim.x)
    state[(x / kHalf) * kLinearHead + x % kHalf] = s[x];
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Causal depthwise convolution with state, then SiLU: mixed rows and their width, the conv1d weight
// (C x 4), the layer's conv state, output rows (C a row), rows, channels C.
extern "C" __global__ void __launch_bounds__(256)
    pk_37(const bf16* mixed, int mixed_stride, const bf16* w, bf16* state, bf16* out, int rows, unsigned channels) {
  causal_conv_channel(mixed, mixed_stride, w, state, out, rows, channels);
}
PELK_KERNEL(pk_37, 256)

// The gated delta rule token by token, block (value head) of 128 threads: convolution output and
// its width, b/a rows and their width, A_log (f32), dt_bias, states, output, rows, key heads,
// value heads.
extern "C" __global__ void __launch_bounds__(128)
    pk_60(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride, const float* a_log, const bf16* dt_bias,
          float* states, bf16* out, int rows, int key_heads, int value_heads) {
  delta_rule_tokens_then(conv, conv_stride, ba, ba_stride, a_log, dt_bias, states, rows, key_heads, value_heads, nullptr,
                         DeltaOutputRows{out, unsigned(value_heads)});
}
PELK_KERNEL(pk_60, 128)

// The gated delta rule in staged chunks, block (value head, half) of 256 threads with 99,328 bytes
// of dynamic shared memory; the arguments of pk_60.
extern "C" __global__ void __launch_bounds__(256)
    pk_59(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride, const float* a_log, const bf16* dt_bias,
          float* states, bf16* out, int rows, int key_heads, int value_heads) {
  delta_rule_chunks(conv, conv_stride, ba, ba_stride, a_log, dt_bias, states, out, rows, key_heads, value_heads);
}
PELK_KERNEL(pk_59, 256)
