// The qwen4x rows before the layers: each token's embedding row copied into the four
// hyper-connection streams (the model repeats it hc_count times), and the n-gram injection of the
// layer that takes it, as transformers' qwen4_exp PLELayer computes it from the projected n-gram
// rows p = [key (4 x H), value (H)] and the hidden rows x (4 streams of H):
//   kn_s = rms_norm(key_s) (1 + w_key_s), qn_s = rms_norm(x_s) (1 + w_query_s), rounded to bf16;
//   gate_s = sum_i kn_s[i] qn_s[i] / sqrt(H), then sign(gate_s) sqrt(max(|gate_s|, 1e-6));
//   g_s = sigmoid(gate_s) value (bf16), c_s = rms_norm(g_s) (1 + w_conv_s) (bf16);
//   x += g + silu(sum_k w[k] c[t - 9 + 3k]): a depthwise causal convolution of width 4 and dilation
//   3 (the n-gram size) over each of the 4H channels, whose nine rows before the call are the
//   n-gram window (oldest first; zero at a sequence's start), left holding the last nine rows.
// Order of sums: each norm's squares and the gate's products a thread in steps of the block, then a
// block tree; the convolution's four taps in order. f32 throughout; each stored value rounded to
// bf16 once.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kStreams = 4;    // the configuration reader takes no other stream count
constexpr unsigned kPleValues = 4;  // a thread's values of a stream: H up to 4 x 1024
constexpr unsigned kConvTaps = 4, kConvDilation = 3, kWindowRows = (kConvTaps - 1) * kConvDilation;

__device__ __forceinline__ float round_bf16(float v) { return __bfloat162float(__float2bfloat16(v)); }

// pk_97's body: thread i of block (row, y) copies value 256y + i of the row into each stream.
__device__ void embedding_into_streams(const bf16* embedding, bf16* hidden, unsigned n) {
  const unsigned i = blockIdx.y * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const size_t t = blockIdx.x;
  const bf16 v = embedding[t * n + i];
  for (unsigned s = 0; s < kStreams; ++s) hidden[(t * kStreams + s) * n + i] = v;
}

// The sum of the block's values, each thread's kPleValues in order first.
__device__ __forceinline__ float sum_values(const float (&v)[kPleValues], float* scratch) {
  float sum = 0.0f;
  for (unsigned c = 0; c < kPleValues; ++c) sum += v[c];
  return block_sum(sum, scratch);
}

// pk_172's body: block t takes row t, stream by stream; thread i holds values i + 1024c.
__device__ void ple_gates(const bf16* projected, const bf16* hidden, const bf16* key_weight, const bf16* query_weight,
                          const bf16* conv_weight, bf16* gated, bf16* normed, unsigned width, float eps) {
  __shared__ float scratch[32];
  const size_t t = blockIdx.x;
  const unsigned tid = threadIdx.x, step = blockDim.x;
  const bf16* p = projected + t * (kStreams + 1) * width;
  const bf16* value = p + kStreams * width;
  const float inv_sqrt_width = rsqrtf(float(width));
  for (unsigned s = 0; s < kStreams; ++s) {
    const size_t base = (t * kStreams + s) * width;
    float key[kPleValues] = {}, x[kPleValues] = {}, sq[kPleValues] = {};
    for (unsigned c = 0; c < kPleValues; ++c) {
      const unsigned i = tid + c * step;
      if (i >= width) continue;
      key[c] = __bfloat162float(p[s * width + i]);
      x[c] = __bfloat162float(hidden[base + i]);
      sq[c] = key[c] * key[c];
    }
    const float key_scale = rsqrtf(sum_values(sq, scratch) / float(width) + eps);
    for (unsigned c = 0; c < kPleValues; ++c) sq[c] = x[c] * x[c];
    const float query_scale = rsqrtf(sum_values(sq, scratch) / float(width) + eps);
    for (unsigned c = 0; c < kPleValues; ++c) {
      const unsigned i = tid + c * step;
      if (i >= width) continue;
      const unsigned w = s * width + i;
      const float kn = round_bf16(key[c] * key_scale * (1.0f + __bfloat162float(key_weight[w])));
      const float qn = round_bf16(x[c] * query_scale * (1.0f + __bfloat162float(query_weight[w])));
      sq[c] = kn * qn;
    }
    float gate = sum_values(sq, scratch) * inv_sqrt_width;
    gate = gate > 0.0f ? sqrtf(fmaxf(gate, 1e-6f)) : gate < 0.0f ? -sqrtf(fmaxf(-gate, 1e-6f)) : 0.0f;
    const float sigmoid = 1.0f / (1.0f + expf(-gate));
    float g[kPleValues] = {};
    for (unsigned c = 0; c < kPleValues; ++c) {
      const unsigned i = tid + c * step;
      if (i >= width) continue;
      g[c] = round_bf16(sigmoid * __bfloat162float(value[i]));
      gated[base + i] = __float2bfloat16(g[c]);
      sq[c] = g[c] * g[c];
    }
    const float conv_scale = rsqrtf(sum_values(sq, scratch) / float(width) + eps);
    for (unsigned c = 0; c < kPleValues; ++c) {
      const unsigned i = tid + c * step;
      if (i >= width) continue;
      normed[base + i] = __float2bfloat16(g[c] * conv_scale * (1.0f + __bfloat162float(conv_weight[s * width + i])));
    }
  }
}

// pk_171's body: thread c of the grid takes channel c through the rows in order, then moves the
// window on by the rows.
__device__ void ple_convolution(const bf16* gated, const bf16* normed, const bf16* weight, bf16* window, bf16* hidden,
                                int rows, int channels) {
  const unsigned c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= unsigned(channels) || rows <= 0) return;
  const size_t C = unsigned(channels);
  float w[kConvTaps];
  for (unsigned k = 0; k < kConvTaps; ++k) w[k] = __bfloat162float(weight[c * kConvTaps + k]);
  auto input = [&](long long m) {  // row m of the window then the rows, m from -9
    return __bfloat162float(m < 0 ? window[size_t(m + kWindowRows) * C + c] : normed[size_t(m) * C + c]);
  };
  for (int t = 0; t < rows; ++t) {
    float sum = 0.0f;
    for (unsigned k = 0; k < kConvTaps; ++k) sum += w[k] * input((long long)t - kWindowRows + k * kConvDilation);
    const float conv = sum / (1.0f + expf(-sum));
    const size_t at = size_t(t) * C + c;
    hidden[at] = __float2bfloat16(__bfloat162float(hidden[at]) + (__bfloat162float(gated[at]) + conv));
  }
  for (unsigned j = 0; j < kWindowRows; ++j) {  // row j + rows of (window, rows): never one already moved
    const long long m = (long long)j + rows - kWindowRows;
    window[size_t(j) * C + c] = __float2bfloat16(input(m));
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The embedding rows into the hidden rows' four streams, (rows, ceil(n / 256)) blocks of 256:
// embedding rows (n a row), hidden rows (4n a row), n.
extern "C" __global__ void pk_97(const bf16* embedding, bf16* hidden, unsigned n) {
  embedding_into_streams(embedding, hidden, n);
}
PELK_KERNEL(pk_97, 0)

// The n-gram injection's gates, a row a block of 1024: the projected n-gram rows (5 x width a row:
// the four streams' keys, then the value), the hidden rows (4 x width), the key, query and
// convolution norms' weights (4 x width bf16 each), the gated values and their normed form out (4 x
// width a row each), width (up to 4,096), epsilon.
extern "C" __global__ void __launch_bounds__(1024)
    pk_172(const bf16* projected, const bf16* hidden, const bf16* key_weight, const bf16* query_weight,
           const bf16* conv_weight, bf16* gated, bf16* normed, unsigned width, float eps) {
  ple_gates(projected, hidden, key_weight, query_weight, conv_weight, gated, normed, width, eps);
}
PELK_KERNEL(pk_172, 1024)

// The n-gram injection's convolution and its fold into the hidden rows, ceil(channels / 256) blocks
// of 256: the gated values and their normed form (rows x channels each), the convolution's weights
// (4 taps a channel, bf16), the n-gram window (9 rows x channels), the hidden rows, rows, channels.
extern "C" __global__ void pk_171(const bf16* gated, const bf16* normed, const bf16* weight, bf16* window, bf16* hidden,
                                  int rows, int channels) {
  ple_convolution(gated, normed, weight, window, hidden, rows, channels);
}
PELK_KERNEL(pk_171, 0)
