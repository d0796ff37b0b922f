// Linear attention of the qwen4x layer step (the gated delta-rule layers), as transformers'
// qwen4_exp GatedDeltaNet computes it:
//   mixed = in_proj_qkv(x); conv = SiLU(causal depthwise conv of width 4 over [q | k | v]) with the
//   last 3 inputs as state; b, a = in_proj_b(x), in_proj_a(x); beta = sigmoid(b);
//   g = -exp(A_log) * softplus(a + dt_bias); q, k l2-normalised (eps 1e-6), q / sqrt(128);
//   per value head v (key head v / (nv / nk)), torch_recurrent_gated_delta_rule:
//   S = S exp(g); S += k (beta (v - S^T k))^T; o = S^T q, S 128 x 128 f32 [key][value];
//   o rounded to bf16, then RMSNormGated with the sigmoid output gate:
//   y = o rsqrt(mean(o^2) + eps) w sigmoid(z).
// Order of sums: the products are f32 sums over lanes striding the depth, then a warp tree; the
// convolution sums its four taps oldest first; the l2 norms sum four values a lane, then a warp
// tree; S^T k and S^T q sum the 128 keys in order (token by token) or in the chunks' order below.
// Rows between kernels are bf16, states f32, each result rounded to bf16 once.
//
// The chunked rule over chunks of 64 tokens, with G_i the in-chunk running sum of g (inclusive)
// and S0 the state at the chunk's start (algebraically the recurrence itself):
//   delta_i + sum_{j<i} L_ij delta_j = beta_i (v_i - e^{G_i} k_i^T S0),
//     L_ij = beta_i e^{G_i - G_j} (k_i . k_j)  (solved by forward substitution, j in order);
//   o_i = e^{G_i} q_i^T S0 + sum_{j<=i} M_ij delta_j, M_ij = e^{G_i - G_j} (q_i . k_j);
//   S = e^{G_last} S0 + sum_j e^{G_last - G_j} k_j delta_j^T (j in order).
// pk_151 makes G, beta, L and M of every (chunk, value head) at once and the key head's Gram
// matrices; pk_153 walks the chunks of a value head in order, a quarter of its value columns a
// block. Its workspace, from its base (W chunks, nv value heads, nk key heads):
//   L      nv x W x 8192 bytes: the 2016 strictly lower entries, row by row (f32)
//   gates  nv x W x 8192 bytes: beta (64 f32), then M's diagonal (64 f32)
//   M      nv x W x 8192 bytes: the strictly lower entries of M (f32)
//   G      nv x W x 256 bytes: 64 f32
//   K . K  nk x W x 16384 bytes: the key head's 64 x 64 Gram matrix of k (f32)
//   Q . K  nk x W x 16384 bytes: the key head's 64 x 64 matrix of q . k (f32)
#include "delta_rule.cuh"
#include "plain_product.cuh"

namespace pelk_kernels {

constexpr unsigned kPairSlot = 2048;  // f32 values of one (value head, chunk) slot of L, gates or M
constexpr unsigned kGramSlot = kDeltaChunk * kDeltaChunk;
constexpr unsigned kQuarter = kLinearHead / 4;

__device__ __forceinline__ float gate_sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// One value head of 128 values held one a thread (the block is the head's 128 threads):
// o rsqrt(mean(o^2) + eps) w gate_sigmoid(z), every thread taking part.
__device__ __forceinline__ float sigmoid_gated_norm(float o, float gate, float weight, float eps) {
  __shared__ float scratch[32];
  const float scale = rsqrtf(block_sum(o * o, scratch) / float(kLinearHead) + eps);
  return o * scale * weight * gate_sigmoid(gate);
}

// pk_152's hook: the output rounded to bf16 (as the module keeps it), then its gated norm.
struct GatedNormRows {
  bf16* out;
  unsigned value_heads;
  const bf16* z;
  int z_stride;
  const float* weight;
  float eps;
  __device__ void operator()(unsigned t, unsigned head, unsigned j, float o) const {
    const float kept = __bfloat162float(__float2bfloat16(o));
    const float gate = __bfloat162float(z[size_t(t) * unsigned(z_stride) + head * kLinearHead + j]);
    out[size_t(t) * value_heads * kLinearHead + head * kLinearHead + j] =
        __float2bfloat16(sigmoid_gated_norm(kept, gate, weight[j], eps));
  }
};

// The fused front of a decode step: blocks below `conv_blocks` run the causal convolution, the
// others one row's product with a plain matrix (eight columns a block).
__device__ void conv_and_product(const bf16* mixed, int mixed_stride, const bf16* conv_w, bf16* conv_state,
                                 bf16* conv_out, int rows, int channels, int conv_blocks, const bf16* x, int x_stride,
                                 const bf16* w, bf16* y, int y_stride, int n, int k, int column_blocks) {
  const unsigned b = blockIdx.x;
  if (b < unsigned(conv_blocks)) {
    causal_conv_channel(mixed, mixed_stride, conv_w, conv_state, conv_out, rows, unsigned(channels));
    return;
  }
  const unsigned p = b - unsigned(conv_blocks);
  const unsigned row = p / unsigned(column_blocks), block = p % unsigned(column_blocks);
  if (row >= unsigned(rows)) return;
  plain_product_column(x, x_stride, w, y, y_stride, n, k, row, block * 8 + threadIdx.x / 32);
}

// The convolution of many rows, 16 rows of one channel a thread; the inputs before row 0 come from
// the state, which this kernel leaves as it was.
__device__ void conv_row_tiles(const bf16* mixed, int mixed_stride, const bf16* w, const bf16* state, bf16* out,
                               int rows, unsigned channels) {
  const unsigned c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= channels) return;
  const float w0 = __bfloat162float(w[c * 4]), w1 = __bfloat162float(w[c * 4 + 1]), w2 = __bfloat162float(w[c * 4 + 2]),
              w3 = __bfloat162float(w[c * 4 + 3]);
  auto input = [&](int t) {
    return t >= 0 ? __bfloat162float(mixed[size_t(t) * unsigned(mixed_stride) + c])
                  : __bfloat162float(state[unsigned(3 + t) * channels + c]);
  };
  const int first = int(blockIdx.y) * 16, end = min(first + 16, rows);
  for (int t = first; t < end; ++t)
    out[size_t(t) * channels + c] =
        __float2bfloat16(silu(w0 * input(t - 3) + w1 * input(t - 2) + w2 * input(t - 1) + w3 * input(t)));
}

// The state after `rows` more inputs: the last 3 of the old state followed by the rows.
__device__ void conv_state_advance(const bf16* mixed, int mixed_stride, bf16* state, int rows, unsigned channels) {
  const unsigned c = blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= channels) return;
  for (int s = 0; s < 3; ++s) {  // ascending: state row s + rows is read before it is written
    const int t = rows - 3 + s;
    state[unsigned(s) * channels + c] =
        t >= 0 ? mixed[size_t(t) * unsigned(mixed_stride) + c] : state[unsigned(s + rows) * channels + c];
  }
}

__device__ __forceinline__ unsigned lower_index(unsigned i, unsigned j) { return i * (i - 1) / 2 + j; }

struct DeltaAreas {
  float *l, *gates, *m, *g, *key_gram, *query_gram;
};

// The normalised q (with its 1 / sqrt(128)) and k of a chunk's tokens into shared rows of 128;
// rows past `count` are zero.
__device__ void stage_chunk(const bf16* conv, int conv_stride, unsigned first, unsigned count, unsigned head,
                            unsigned nk, unsigned nv, float* qs, float* ks) {
  const unsigned warp = threadIdx.x / 32, lane = threadIdx.x % 32, warps = blockDim.x / 32;
  const float q_scale = rsqrtf(float(kLinearHead));
  for (unsigned c = warp; c < kDeltaChunk; c += warps) {
    if (c >= count) {
      for (unsigned x = 0; x < 4; ++x) qs[c * kLinearHead + lane * 4 + x] = ks[c * kLinearHead + lane * 4 + x] = 0.0f;
      continue;
    }
    const DeltaRows r = delta_rows(conv, conv_stride, first + c, head, nk, nv);
    float v[4];
    float inv = warp_inverse_norm(r.q, v);
    for (unsigned x = 0; x < 4; ++x) qs[c * kLinearHead + lane * 4 + x] = v[x] * inv * q_scale;
    inv = warp_inverse_norm(r.k, v);
    for (unsigned x = 0; x < 4; ++x) ks[c * kLinearHead + lane * 4 + x] = v[x] * inv;
  }
}

__device__ float dot128(const float* a, const float* b) {
  float s = 0.0f;
  for (unsigned i = 0; i < kLinearHead; ++i) s += a[i] * b[i];
  return s;
}

// pk_151's body: block (chunk, value head).
__device__ void delta_chunk_prepare(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride,
                                    const float* a_log, const bf16* dt_bias, int rows, int key_heads, int value_heads,
                                    DeltaAreas a) {
  PELK_DYNAMIC_SHARED(unsigned char, raw);
  float* ks = reinterpret_cast<float*>(raw);
  float* qs = ks + kDeltaChunk * kLinearHead;
  float* g = qs + kDeltaChunk * kLinearHead;
  float* beta = g + kDeltaChunk;
  const unsigned chunk = blockIdx.x, head = blockIdx.y, tid = threadIdx.x;
  const unsigned nk = unsigned(key_heads), nv = unsigned(value_heads), group = nv / nk, key_head = head / group;
  const unsigned chunks = (unsigned(rows) + kDeltaChunk - 1) / kDeltaChunk;
  const unsigned first = chunk * kDeltaChunk, count = min(kDeltaChunk, unsigned(rows) - first);
  stage_chunk(conv, conv_stride, first, count, head, nk, nv, qs, ks);
  for (unsigned c = tid; c < kDeltaChunk; c += blockDim.x) {
    g[c] = beta[c] = 0.0f;
    if (c < count) delta_gate_logs(ba, ba_stride, a_log, dt_bias, first + c, head, nv, g[c], beta[c]);
  }
  __syncthreads();
  if (tid == 0)
    for (unsigned c = 1; c < kDeltaChunk; ++c) g[c] += g[c - 1];
  __syncthreads();
  const size_t slot = size_t(head) * chunks + chunk, key_slot = size_t(key_head) * chunks + chunk;
  float* l = a.l + slot * kPairSlot;
  float* gates = a.gates + slot * kPairSlot;
  float* m = a.m + slot * kPairSlot;
  for (unsigned c = tid; c < kDeltaChunk; c += blockDim.x) {
    a.g[slot * kDeltaChunk + c] = g[c];
    gates[c] = beta[c];
  }
  const bool writes_grams = head % group == 0;
  for (unsigned p = tid; p < kGramSlot; p += blockDim.x) {
    const unsigned i = p / kDeltaChunk, j = p % kDeltaChunk;
    const float kk = dot128(ks + i * kLinearHead, ks + j * kLinearHead);
    const float qk = dot128(qs + i * kLinearHead, ks + j * kLinearHead);
    if (writes_grams) {
      a.key_gram[key_slot * kGramSlot + p] = kk;
      a.query_gram[key_slot * kGramSlot + p] = qk;
    }
    if (j < i) {
      const float decay = expf(g[i] - g[j]);
      l[lower_index(i, j)] = beta[i] * decay * kk;
      m[lower_index(i, j)] = decay * qk;
    } else if (j == i) {
      gates[kDeltaChunk + i] = qk;
    }
  }
}

// pk_153's body: block (value head, quarter of the value columns), the chunks in order. Shared:
// the state's quarter [128 keys][32], the chunk's k and q [64][128], delta [64][32], G [64].
__device__ void delta_chunk_apply(DeltaAreas a, const bf16* conv, int conv_stride, float* states, bf16* out, int rows,
                                  int key_heads, int value_heads) {
  PELK_DYNAMIC_SHARED(unsigned char, raw);
  float* s = reinterpret_cast<float*>(raw);
  float* ks = s + kLinearHead * kQuarter;
  float* qs = ks + kDeltaChunk * kLinearHead;
  float* delta = qs + kDeltaChunk * kLinearHead;
  float* g = delta + kDeltaChunk * kQuarter;
  const unsigned head = blockIdx.x, column0 = blockIdx.y * kQuarter, tid = threadIdx.x;
  const unsigned c = tid % kQuarter, row0 = tid / kQuarter, row_step = blockDim.x / kQuarter;
  const unsigned nk = unsigned(key_heads), nv = unsigned(value_heads);
  const unsigned chunks = (unsigned(rows) + kDeltaChunk - 1) / kDeltaChunk;
  float* state = states + size_t(head) * kLinearHead * kLinearHead + column0;
  for (unsigned e = tid; e < kLinearHead * kQuarter; e += blockDim.x)
    s[e] = state[(e / kQuarter) * kLinearHead + e % kQuarter];
  constexpr unsigned kMine = kDeltaChunk / 8;  // rows a thread owns with 256 threads
  for (unsigned chunk = 0; chunk < chunks; ++chunk) {
    const unsigned first = chunk * kDeltaChunk, count = min(kDeltaChunk, unsigned(rows) - first);
    const size_t slot = size_t(head) * chunks + chunk;
    const float* l = a.l + slot * kPairSlot;
    const float* gates = a.gates + slot * kPairSlot;
    const float* m = a.m + slot * kPairSlot;
    __syncthreads();  // the previous chunk is done with the staged rows and with s
    stage_chunk(conv, conv_stride, first, count, head, nk, nv, qs, ks);
    for (unsigned x = tid; x < kDeltaChunk; x += blockDim.x) g[x] = a.g[slot * kDeltaChunk + x];
    __syncthreads();
    float from_state[kMine];
    for (unsigned r = 0; r < kMine; ++r) {
      const unsigned i = row0 + r * row_step;
      from_state[r] = 0.0f;
      if (i >= count) {
        delta[i * kQuarter + c] = 0.0f;
        continue;
      }
      float kx = 0.0f, qx = 0.0f;
      for (unsigned key = 0; key < kLinearHead; ++key) {
        kx += ks[i * kLinearHead + key] * s[key * kQuarter + c];
        qx += qs[i * kLinearHead + key] * s[key * kQuarter + c];
      }
      const float grown = expf(g[i]);
      const DeltaRows rw = delta_rows(conv, conv_stride, first + i, head, nk, nv);
      delta[i * kQuarter + c] = gates[i] * (__bfloat162float(rw.v[column0 + c]) - grown * kx);
      from_state[r] = grown * qx;
    }
    __syncthreads();
    if (tid < kQuarter)  // forward substitution, one column a lane
      for (unsigned i = 1; i < count; ++i) {
        float sum = 0.0f;
        for (unsigned j = 0; j < i; ++j) sum += l[lower_index(i, j)] * delta[j * kQuarter + c];
        delta[i * kQuarter + c] -= sum;
      }
    __syncthreads();
    for (unsigned r = 0; r < kMine; ++r) {
      const unsigned i = row0 + r * row_step;
      if (i >= count) continue;
      float o = from_state[r];
      for (unsigned j = 0; j < i; ++j) o += m[lower_index(i, j)] * delta[j * kQuarter + c];
      o += gates[kDeltaChunk + i] * delta[i * kQuarter + c];
      out[size_t(first + i) * nv * kLinearHead + head * kLinearHead + column0 + c] = __float2bfloat16(o);
    }
    const float last = g[count - 1];
    for (unsigned e = tid; e < kLinearHead * kQuarter; e += blockDim.x) {
      const unsigned key = e / kQuarter, column = e % kQuarter;
      float v = expf(last) * s[e];
      for (unsigned j = 0; j < count; ++j)
        v += expf(last - g[j]) * ks[j * kLinearHead + key] * delta[j * kQuarter + column];
      s[e] = v;
    }
  }
  __syncthreads();
  for (unsigned e = tid; e < kLinearHead * kQuarter; e += blockDim.x)
    state[(e / kQuarter) * kLinearHead + e % kQuarter] = s[e];
}

// Where the chunked rule's six areas start in its workspace.
__device__ __forceinline__ DeltaAreas delta_areas(float* l, float* gates, float* m, float* g, float* key_gram,
                                                  float* query_gram) {
  return {l, gates, m, g, key_gram, query_gram};
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The fused convolution and small product of 1 to 8 rows, ceil(d / 256) + rows x ceil(e / 8) blocks
// of 256: mixed rows and their width, conv weight (d x 4), conv state (3 x d, in place), conv
// output (d a row), rows, channels d, conv blocks; then the product's input rows and width, the
// plain matrix (e rows of k), output rows and their width, e, k, column blocks.
extern "C" __global__ void __launch_bounds__(256)
    pk_150(const bf16* mixed, int mixed_stride, const bf16* conv_w, bf16* conv_state, bf16* conv_out, int rows,
           int channels, int conv_blocks, const bf16* x, int x_stride, const bf16* w, bf16* y, int y_stride, int n,
           int k, int column_blocks) {
  conv_and_product(mixed, mixed_stride, conv_w, conv_state, conv_out, rows, channels, conv_blocks, x, x_stride, w, y,
                   y_stride, n, k, column_blocks);
}
PELK_KERNEL(pk_150, 256)

// The delta rule token by token, then the sigmoid-gated norm, block (value head) of 128 threads:
// pk_60's eleven arguments, then z and its row width, the norm's f32 weight (128), epsilon, and the
// state after the first row (null: none).
extern "C" __global__ void __launch_bounds__(128)
    pk_152(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride, const float* a_log, const bf16* dt_bias,
           float* states, bf16* out, int rows, int key_heads, int value_heads, const bf16* z, int z_stride,
           const float* weight, float eps, float* first_state) {
  delta_rule_tokens_then(conv, conv_stride, ba, ba_stride, a_log, dt_bias, states, rows, key_heads, value_heads,
                         first_state, GatedNormRows{out, unsigned(value_heads), z, z_stride, weight, eps});
}
PELK_KERNEL(pk_152, 128)

// The sigmoid-gated norm per value head, in place, block (row, head) of 128 threads: pk_58's
// arguments (rows of nv x 128, z with its row width, f32 weight, value heads, epsilon).
extern "C" __global__ void __launch_bounds__(128)
    pk_154(bf16* x, const bf16* z, int z_stride, const float* weight, int value_heads, float eps) {
  const size_t t = blockIdx.x, head = blockIdx.y;
  bf16* row = x + (t * unsigned(value_heads) + head) * kLinearHead;
  const float o = __bfloat162float(row[threadIdx.x]);
  const float gate = __bfloat162float(z[t * unsigned(z_stride) + head * kLinearHead + threadIdx.x]);
  row[threadIdx.x] = __float2bfloat16(sigmoid_gated_norm(o, gate, weight[threadIdx.x], eps));
}
PELK_KERNEL(pk_154, 128)

// The convolution of 17 rows or more, (ceil(c / 256), ceil(rows / 16)) blocks of 256: pk_37's
// arguments; the state is read, not written (pk_147 advances it after).
extern "C" __global__ void __launch_bounds__(256) pk_148(const bf16* mixed, int mixed_stride, const bf16* w,
                                                         const bf16* state, bf16* out, int rows, unsigned channels) {
  conv_row_tiles(mixed, mixed_stride, w, state, out, rows, channels);
}
PELK_KERNEL(pk_148, 256)

// The convolution state advanced past `rows` mixed rows: mixed rows and their width, state, rows,
// channels.
extern "C" __global__ void __launch_bounds__(256)
    pk_147(const bf16* mixed, int mixed_stride, bf16* state, int rows, unsigned channels) {
  conv_state_advance(mixed, mixed_stride, state, rows, channels);
}
PELK_KERNEL(pk_147, 256)

// The chunked rule's first kernel, (chunks, value heads) blocks of 256 with 85,760 bytes of
// dynamic shared memory: convolution output and width, b/a rows and width, A_log (f32), dt_bias,
// rows, key heads, value heads, then the six areas of the workspace.
extern "C" __global__ void __launch_bounds__(256)
    pk_151(const bf16* conv, int conv_stride, const bf16* ba, int ba_stride, const float* a_log, const bf16* dt_bias,
           int rows, int key_heads, int value_heads, float* l, float* gates, float* m, float* g, float* key_gram,
           float* query_gram) {
  delta_chunk_prepare(conv, conv_stride, ba, ba_stride, a_log, dt_bias, rows, key_heads, value_heads,
                      delta_areas(l, gates, m, g, key_gram, query_gram));
}
PELK_KERNEL(pk_151, 256)

// The chunked rule's second kernel, (value heads, 4) blocks of 256 with 90,368 bytes of dynamic
// shared memory: the six areas, the convolution output, its width, the states (f32, in place), the
// output rows (nv x 128), rows, key heads, value heads.
extern "C" __global__ void __launch_bounds__(256)
    pk_153(float* l, float* gates, float* m, float* g, float* key_gram, float* query_gram, const bf16* conv,
           int conv_stride, float* states, bf16* out, int rows, int key_heads, int value_heads) {
  delta_chunk_apply(delta_areas(l, gates, m, g, key_gram, query_gram), conv, conv_stride, states, out, rows, key_heads,
                    value_heads);
}
PELK_KERNEL(pk_153, 256)
