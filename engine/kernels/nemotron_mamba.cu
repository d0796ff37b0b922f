// The Mamba-2 mixer of the Nemotron-H layer step: the causal convolution with its state, the
// selective scan (row by row, and in chunks of 128 rows over five kernels), and the gated grouped
// norm. Heads of 64 channels, a state of 128, a convolution of width 4. Rows between kernels are
// bf16; every vector of the layer (conv1d weight and bias, dt_bias, A_log, D, the norm weight) is
// bf16; the SSM state is f32 [head][64 channels][128 state], 32768 bytes a head.
//
// The mixer, per row t, head h (group g = h / (heads / groups)), channel p and state entry s:
//   xBC = SiLU(conv1d(xBC)), split into x (64 x heads), B and C (128 x groups each);
//   dt = softplus(dt_raw + dt_bias[h]); A = -exp(A_log[h]);
//   S[p][s] = S[p][s] x exp(dt A) + (dt B[g][s]) x x[p];  y[p] = sum_s S[p][s] C[g][s] + D[h] x[p];
//   out = w x rmsnorm_group(y x SiLU(z)) over groups of 64 x heads / groups channels.
//
// Order of sums (all f32, one bf16 rounding of each result):
// - convolution: ((w0 s0 + w1 s1) + w2 s2) + w3 x, then + bias;
// - recurrent scan: lane k of a channel's warp sums S C over s = k, k + 32, k + 64, k + 96 in that
//   order, then the warp's butterfly; D x is added last;
// - chunked scan: the in-chunk cumulative sum of dt A runs row by row; C.B over s in order; a
//   chunk's own state sums its rows in order; the carried state is S x exp(chunk decay) + the
//   chunk's state, chunk by chunk; y is the in-chunk sum over earlier rows in order, plus
//   exp(cum) x (C . start state, s in order), plus D x;
// - gated norm: each thread's squares in order, then the block sum.
// The two scans thus agree within f32 rounding, not bit for bit.
#include "common.cuh"

namespace pelk_kernels {

constexpr unsigned kMambaHead = 64;    // channels of a head
constexpr unsigned kMambaState = 128;  // state entries of a channel
constexpr unsigned kScanChunk = 128;   // rows of a chunk of the chunked scan
constexpr unsigned kHeadState = kMambaHead * kMambaState;

__device__ __forceinline__ float mamba_silu(float x) { return x / (1.0f + expf(-x)); }
__device__ __forceinline__ float mamba_softplus(float x) { return x > 20.0f ? x : log1pf(expf(x)); }
__device__ __forceinline__ float f32_of(const bf16* p, size_t i) { return __bfloat162float(p[i]); }

// Where the parts of row t of the convolution output start.
struct ScanRow {
  const bf16 *x, *b, *c;
};

__device__ __forceinline__ ScanRow scan_row(const bf16* xbc, int conv_dim, unsigned t, unsigned head,
                                            unsigned heads, unsigned groups) {
  const bf16* row = xbc + size_t(t) * unsigned(conv_dim);
  const unsigned group = head / (heads / groups), inner = heads * kMambaHead;
  return {row + head * kMambaHead, row + inner + group * kMambaState, row + inner + (groups + group) * kMambaState};
}

__device__ __forceinline__ float time_step(const bf16* dt, int dt_stride, const bf16* dt_bias, unsigned t,
                                           unsigned head) {
  return mamba_softplus(f32_of(dt, size_t(t) * unsigned(dt_stride) + head) + f32_of(dt_bias, head));
}

// pk_122's body: one channel per thread, rows in order, the state the last three inputs.
__device__ void mamba_conv_channel(const bf16* input, int stride, const bf16* w, const bf16* bias, bf16* state,
                                   bf16* out, int rows, int channels) {
  const unsigned c = blockIdx.x * blockDim.x + threadIdx.x, nc = unsigned(channels);
  if (c >= nc) return;
  float s0 = f32_of(state, c), s1 = f32_of(state, nc + c), s2 = f32_of(state, 2 * nc + c);
  const float w0 = f32_of(w, c * 4), w1 = f32_of(w, c * 4 + 1), w2 = f32_of(w, c * 4 + 2), w3 = f32_of(w, c * 4 + 3);
  const float b = f32_of(bias, c);
  for (unsigned t = 0; t < unsigned(rows); ++t) {
    const float x = f32_of(input, size_t(t) * unsigned(stride) + c);
    const float sum = w0 * s0 + w1 * s1 + w2 * s2 + w3 * x + b;
    out[size_t(t) * nc + c] = __float2bfloat16(mamba_silu(sum));
    s0 = s1;
    s1 = s2;
    s2 = x;
  }
  state[c] = __float2bfloat16(s0);
  state[nc + c] = __float2bfloat16(s1);
  state[2 * nc + c] = __float2bfloat16(s2);
}

// pk_130's body: block (head, slice of 8 channels); warp w owns channel slice x 8 + w and lane k its
// state entries k + 32 i; rows in order.
__device__ void mamba_scan_rows(const bf16* xbc, int conv_dim, const bf16* dt, int dt_stride, const bf16* dt_bias,
                                const bf16* a_log, const bf16* d, float* states, bf16* y, int rows, int heads,
                                int groups) {
  const unsigned head = blockIdx.x, warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  const unsigned p = blockIdx.y * (blockDim.x / 32) + warp;
  if (p >= kMambaHead) return;
  float* state = states + size_t(head) * kHeadState + p * kMambaState;
  float s[4];
  for (unsigned i = 0; i < 4; ++i) s[i] = state[lane + 32 * i];
  const float a = -expf(f32_of(a_log, head)), skip = f32_of(d, head);
  const unsigned inner = unsigned(heads) * kMambaHead;
  for (unsigned t = 0; t < unsigned(rows); ++t) {
    const ScanRow r = scan_row(xbc, conv_dim, t, head, unsigned(heads), unsigned(groups));
    const float step = time_step(dt, dt_stride, dt_bias, t, head);
    const float decay = expf(step * a), x = f32_of(r.x, p);
    float part = 0.0f;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned e = lane + 32 * i;
      s[i] = s[i] * decay + step * f32_of(r.b, e) * x;
      part += s[i] * f32_of(r.c, e);
    }
    const float out = warp_sum(part) + skip * x;
    if (lane == 0) y[size_t(t) * inner + head * kMambaHead + p] = __float2bfloat16(out);
  }
  for (unsigned i = 0; i < 4; ++i) state[lane + 32 * i] = s[i];
}

// ---- the chunked scan ---------------------------------------------------------------------------
// Workspace, for the pass's c = ceil(rows / 128) chunks: steps [head][chunk][128] (dt, 0 past the
// last row), cums [head][chunk][128] (the in-chunk cumulative sum of dt A), scores
// [group][chunk][128 rows][128 rows] (C of a row . B of an earlier row), chunk states
// [head][chunk][64][128] (a chunk's own contribution to the state at its end, then, after pk_127,
// the state at its start).

__device__ __forceinline__ unsigned chunk_rows(int rows, unsigned chunk) {
  return min(kScanChunk, unsigned(rows) - chunk * kScanChunk);
}

// pk_125's body: one thread a head, the chunk's rows in order.
__device__ void scan_time_steps(const bf16* dt, int dt_stride, const bf16* dt_bias, const bf16* a_log, float* steps,
                                float* cums, int rows, int heads) {
  const unsigned chunk = blockIdx.x, head = blockIdx.y * blockDim.x + threadIdx.x;
  if (head >= unsigned(heads)) return;
  const unsigned chunks = gridDim.x, count = chunk_rows(rows, chunk);
  const float a = -expf(f32_of(a_log, head));
  float* step_out = steps + (size_t(head) * chunks + chunk) * kScanChunk;
  float* cum_out = cums + (size_t(head) * chunks + chunk) * kScanChunk;
  float cum = 0.0f;
  for (unsigned l = 0; l < kScanChunk; ++l) {
    const float step = l < count ? time_step(dt, dt_stride, dt_bias, chunk * kScanChunk + l, head) : 0.0f;
    cum += step * a;
    step_out[l] = step;
    cum_out[l] = cum;
  }
}

// pk_126's body: block (chunk, group); the chunk's B rows staged in shared memory; thread pairs
// (row l, earlier row j) with j <= l.
__device__ void scan_chunk_scores(const bf16* xbc, int conv_dim, float* scores, int rows, int heads, int groups) {
  __shared__ bf16 b_rows[kScanChunk][kMambaState];
  const unsigned chunk = blockIdx.x, group = blockIdx.y, chunks = gridDim.x;
  const unsigned count = chunk_rows(rows, chunk), inner = unsigned(heads) * kMambaHead;
  for (unsigned x = threadIdx.x; x < count * kMambaState; x += blockDim.x) {
    const unsigned l = x / kMambaState, s = x % kMambaState;
    b_rows[l][s] = xbc[size_t(chunk * kScanChunk + l) * unsigned(conv_dim) + inner + group * kMambaState + s];
  }
  __syncthreads();
  float* out = scores + (size_t(group) * chunks + chunk) * kScanChunk * kScanChunk;
  for (unsigned x = threadIdx.x; x < count * kScanChunk; x += blockDim.x) {
    const unsigned l = x / kScanChunk, j = x % kScanChunk;
    if (j > l) continue;
    const bf16* c = xbc + size_t(chunk * kScanChunk + l) * unsigned(conv_dim) + inner +
                    (unsigned(groups) + group) * kMambaState;
    float dot = 0.0f;
    for (unsigned s = 0; s < kMambaState; ++s) dot += __bfloat162float(c[s]) * __bfloat162float(b_rows[j][s]);
    out[l * kScanChunk + j] = dot;
  }
}

// pk_128's body: block (chunk, head); thread (state entry s, half of the channels). A chunk's own
// state at its end: sum over its rows l of exp(cum_last - cum_l) dt_l x_l[p] B_l[s].
__device__ void scan_chunk_states(const bf16* xbc, int conv_dim, const float* steps, const float* cums,
                                  float* chunk_states, int rows, int heads, int groups) {
  __shared__ float xs[kScanChunk][kMambaHead];
  __shared__ float weights[kScanChunk];
  const unsigned chunk = blockIdx.x, head = blockIdx.y, chunks = gridDim.x;
  const unsigned count = chunk_rows(rows, chunk);
  const size_t at = (size_t(head) * chunks + chunk) * kScanChunk;
  const float last = cums[at + count - 1];
  for (unsigned x = threadIdx.x; x < count * kMambaHead; x += blockDim.x) {
    const unsigned l = x / kMambaHead, p = x % kMambaHead;
    xs[l][p] = f32_of(scan_row(xbc, conv_dim, chunk * kScanChunk + l, head, unsigned(heads), unsigned(groups)).x, p);
  }
  for (unsigned l = threadIdx.x; l < count; l += blockDim.x) weights[l] = expf(last - cums[at + l]) * steps[at + l];
  __syncthreads();
  const unsigned s = threadIdx.x % kMambaState, half = threadIdx.x / kMambaState;
  float sums[kMambaHead / 2] = {};
  for (unsigned l = 0; l < count; ++l) {
    const ScanRow r = scan_row(xbc, conv_dim, chunk * kScanChunk + l, head, unsigned(heads), unsigned(groups));
    const float wb = weights[l] * f32_of(r.b, s);
    for (unsigned i = 0; i < kMambaHead / 2; ++i) sums[i] += wb * xs[l][half * (kMambaHead / 2) + i];
  }
  float* out = chunk_states + (size_t(head) * chunks + chunk) * kHeadState;
  for (unsigned i = 0; i < kMambaHead / 2; ++i) out[(half * (kMambaHead / 2) + i) * kMambaState + s] = sums[i];
}

// pk_127's body: block (head, 256 of its 8192 state entries); the chunks in order. Each chunk's
// entry becomes the state at the chunk's start; the layer's state ends as the state after the last.
__device__ void scan_carry_states(const float* cums, float* chunk_states, float* states, int rows, int heads,
                                  int chunks) {
  (void)heads;
  const unsigned head = blockIdx.x / 32, e = (blockIdx.x % 32) * blockDim.x + threadIdx.x;
  if (e >= kHeadState) return;
  float s = states[size_t(head) * kHeadState + e];
  for (unsigned c = 0; c < unsigned(chunks); ++c) {
    const float decay = expf(cums[(size_t(head) * unsigned(chunks) + c) * kScanChunk + chunk_rows(rows, c) - 1]);
    float* own = chunk_states + (size_t(head) * unsigned(chunks) + c) * kHeadState + e;
    const float mine = *own;
    *own = s;
    s = s * decay + mine;
  }
  states[size_t(head) * kHeadState + e] = s;
}

// pk_129's body: block (chunk, head, half of the channels); thread (channel p of the half, rows
// l = thread / 32 + 8 i). y_l[p] = sum over j <= l of score(l, j) exp(cum_l - cum_j) dt_j x_j[p]
// + exp(cum_l) (C_l . start[p]) + D x_l[p].
__device__ void scan_chunk_outputs(const bf16* xbc, int conv_dim, const float* steps, const float* cums,
                                   const float* scores, const float* chunk_states, const bf16* d, bf16* y, int rows,
                                   int heads, int groups) {
  constexpr unsigned kHalf = kMambaHead / 2;
  __shared__ float xs[kScanChunk][kHalf];
  __shared__ float start[kHalf][kMambaState];
  __shared__ float step_s[kScanChunk], cum_s[kScanChunk];
  const unsigned chunk = blockIdx.x, head = blockIdx.y, half = blockIdx.z, chunks = gridDim.x;
  const unsigned count = chunk_rows(rows, chunk), group = head / (unsigned(heads) / unsigned(groups));
  const size_t at = (size_t(head) * chunks + chunk) * kScanChunk;
  for (unsigned x = threadIdx.x; x < count * kHalf; x += blockDim.x) {
    const unsigned l = x / kHalf, p = x % kHalf;
    xs[l][p] = f32_of(scan_row(xbc, conv_dim, chunk * kScanChunk + l, head, unsigned(heads), unsigned(groups)).x,
                      half * kHalf + p);
  }
  const float* own = chunk_states + (size_t(head) * chunks + chunk) * kHeadState;
  for (unsigned x = threadIdx.x; x < kHalf * kMambaState; x += blockDim.x)
    start[x / kMambaState][x % kMambaState] = own[(half * kHalf + x / kMambaState) * kMambaState + x % kMambaState];
  for (unsigned l = threadIdx.x; l < count; l += blockDim.x) {
    step_s[l] = steps[at + l];
    cum_s[l] = cums[at + l];
  }
  __syncthreads();
  const float skip = f32_of(d, head);
  const unsigned p = threadIdx.x % kHalf, inner = unsigned(heads) * kMambaHead;
  const float* score_rows = scores + (size_t(group) * chunks + chunk) * kScanChunk * kScanChunk;
  for (unsigned l = threadIdx.x / kHalf; l < count; l += blockDim.x / kHalf) {
    const float* score = score_rows + l * kScanChunk;
    float within = 0.0f;
    for (unsigned j = 0; j <= l; ++j) within += score[j] * expf(cum_s[l] - cum_s[j]) * step_s[j] * xs[j][p];
    const bf16* c = scan_row(xbc, conv_dim, chunk * kScanChunk + l, head, unsigned(heads), unsigned(groups)).c;
    float carried = 0.0f;
    for (unsigned s = 0; s < kMambaState; ++s) carried += f32_of(c, s) * start[p][s];
    const float out = within + expf(cum_s[l]) * carried + skip * xs[l][p];
    y[size_t(chunk * kScanChunk + l) * inner + head * kMambaHead + half * kHalf + p] = __float2bfloat16(out);
  }
}

// pk_123's body: block (row, group); the group's channels gated by SiLU(z), normalised, weighted,
// in place. At most 1024 channels a group (four a thread).
__device__ void gated_group_norm(bf16* y, const bf16* z, int z_stride, const bf16* w, int inner, int groups,
                                 float eps) {
  __shared__ float scratch[32];
  const unsigned t = blockIdx.x, group = blockIdx.y, size = unsigned(inner) / unsigned(groups);
  bf16* row = y + size_t(t) * unsigned(inner) + group * size;
  const bf16* gate = z + size_t(t) * unsigned(z_stride) + group * size;
  float v[4];
  float squares = 0.0f;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned c = threadIdx.x + i * blockDim.x;
    v[i] = c < size ? __bfloat162float(row[c]) * mamba_silu(__bfloat162float(gate[c])) : 0.0f;
    squares += v[i] * v[i];
  }
  const float scale = rsqrtf(block_sum(squares, scratch) / float(size) + eps);
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned c = threadIdx.x + i * blockDim.x;
    if (c < size) row[c] = __float2bfloat16(v[i] * scale * __bfloat162float(w[group * size + c]));
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Causal depthwise convolution of width 4 with bias and state, then SiLU: the x, B, C part of row 0
// and the row width, the conv1d weight (C x 4), its bias, the layer's state (3 rows of C), output
// rows (C a row), rows, channels C. Grid ceil(C / 256), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_122(const bf16* input, int stride, const bf16* w, const bf16* bias, bf16* state, bf16* out, int rows,
           int channels) {
  mamba_conv_channel(input, stride, w, bias, state, out, rows, channels);
}
PELK_KERNEL(pk_122, 256)

// The recurrent scan, row by row: x/B/C rows and their width, dt of row 0 and the in_proj row
// width, dt_bias, A_log, D, the layer's states, output y (64 x heads a row), rows, heads, groups,
// 0 (no other mode). Grid (heads, 8), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_130(const bf16* xbc, int conv_dim, const bf16* dt, int dt_stride, const bf16* dt_bias, const bf16* a_log,
           const bf16* d, float* states, bf16* y, int rows, int heads, int groups, int mode) {
  (void)mode;
  mamba_scan_rows(xbc, conv_dim, dt, dt_stride, dt_bias, a_log, d, states, y, rows, heads, groups);
}
PELK_KERNEL(pk_130, 256)

// Chunked scan 1: dt of row 0 and the in_proj row width, dt_bias, A_log, steps, cums, rows, heads,
// 0. Grid (chunks, ceil(heads / 128)), block 128.
extern "C" __global__ void __launch_bounds__(128)
    pk_125(const bf16* dt, int dt_stride, const bf16* dt_bias, const bf16* a_log, float* steps, float* cums,
           int rows, int heads, int mode) {
  (void)mode;
  scan_time_steps(dt, dt_stride, dt_bias, a_log, steps, cums, rows, heads);
}
PELK_KERNEL(pk_125, 128)

// Chunked scan 2: x/B/C rows and their width, scores, rows, heads, groups. Grid (chunks, groups),
// block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_126(const bf16* xbc, int conv_dim, float* scores, int rows, int heads, int groups) {
  scan_chunk_scores(xbc, conv_dim, scores, rows, heads, groups);
}
PELK_KERNEL(pk_126, 256)

// Chunked scan 3: x/B/C rows and their width, steps, cums, chunk states, rows, heads, groups. Grid
// (chunks, heads), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_128(const bf16* xbc, int conv_dim, const float* steps, const float* cums, float* chunk_states, int rows,
           int heads, int groups) {
  scan_chunk_states(xbc, conv_dim, steps, cums, chunk_states, rows, heads, groups);
}
PELK_KERNEL(pk_128, 256)

// Chunked scan 4: cums, chunk states, the layer's states, rows, heads, chunks. Grid (32 x heads),
// block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_127(const float* cums, float* chunk_states, float* states, int rows, int heads, int chunks) {
  scan_carry_states(cums, chunk_states, states, rows, heads, chunks);
}
PELK_KERNEL(pk_127, 256)

// Chunked scan 5: x/B/C rows and their width, steps, cums, scores, chunk states, D, output y,
// rows, heads, groups. Grid (chunks, heads, 2), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_129(const bf16* xbc, int conv_dim, const float* steps, const float* cums, const float* scores,
           const float* chunk_states, const bf16* d, bf16* y, int rows, int heads, int groups) {
  scan_chunk_outputs(xbc, conv_dim, steps, cums, scores, chunk_states, d, y, rows, heads, groups);
}
PELK_KERNEL(pk_129, 256)

// Gated grouped RMS norm in place: scan output rows (inner a row), z of row 0 and the in_proj row
// width, the norm weight, inner channels, groups, epsilon. Grid (rows, groups), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_123(bf16* y, const bf16* z, int z_stride, const bf16* w, int inner, int groups, float eps) {
  gated_group_norm(y, z, z_stride, w, inner, groups, eps);
}
PELK_KERNEL(pk_123, 256)
