// The fused road of the qwen4x hyper-connection mixer for 1 to 8 rows whose bottleneck weights are
// int8 rows (a code a weight, an f32 scale a row). Over S = 4 streams of H values a row it computes
// transformers' qwen4_exp GatedResidual after the decoder layer's injection:
//   x = hidden + out * injection[s] (the pending fold of the previous half-layer, when there is
//       one; rounded to bf16 as the staged fold stores it);
//   normed = per-stream RMS norm of x, weight 1 + w (the hc_norm weights), eps;
//   down = silu((normed W_down^T) / S), W_down[o][k] = code[o][k] x scale[o];
//   injection' = 2 sigmoid((normed W_inject^T) / S) when the mixer has an inject matrix (bf16);
//   up = sigmoid(down W_up^T), W_up[q][i] = code[q][i] x scale[q];
//   mixed = mean over the streams of up * normed, plus the extra rows when given.
// Two kernels. The first (by rows pk_155 1 row, pk_156 2, pk_157 3-4, pk_158 5-8; or the wide
// pk_159 for 5-8 rows) writes the normed streams, the bottleneck rows (bf16, B a row) and the
// injection weights (bf16, S a row, into the mixer scratch); it reads the hidden rows and the
// pending fold but never writes the hidden rows, which its blocks all read. The second
// (pk_160 ... pk_163, the same buckets) writes the folded hidden rows back, then the mixed rows.
//
// First kernel by rows: grid B/2 (+2 with an inject matrix), block 256; block b makes the
// bottleneck outputs 2b and 2b + 1 (the last two blocks the four injection outputs) for every row.
// Each block sums every row's squares per stream (a thread's columns in ascending order, then a
// warp butterfly, then the warps in order), rounds each normed value to bf16 as the staged norm
// stores it, and sums its products the same way; it writes the normed values of the 256-column
// pieces p with p mod (grid) = b.
// First kernel wide (pk_159): grid (H/64, v), v = ceil((B + 4) / 32), block 256; H a multiple of
// 256, so piece g (columns 256g .. 256g + 255 of the S x H row) lies in one stream. Block (g, c)
// writes the piece's sums of squares of each row and, for the 32 outputs 32c .. 32c + 31 (the
// bottleneck outputs, then the four injection outputs), the sums of x (1 + w) W over the piece
// (one thread an (output, row) pair, columns ascending). The last block of chunk c to finish (a
// counter a chunk, reset by that block) sums the pieces in order: a stream's squares, then the
// outputs as sum over g of rsqrt(squares_s / H + eps) x partial_g; it writes the normed values of
// the pieces p with p mod v = c. Work areas: partials [v][H/64][8][32] f32 (1,114,112 bytes at
// H 4096, v 17), squares [v][H/64][8] f32 (34,816 bytes), counters [v] u32 (68 bytes, zero).
// Second kernel: grid H/8, block 256; block j owns columns 8j .. 8j + 7 of every stream. Eight
// threads make one up output (stream s, column h) for every row: each sums B/8 consecutive
// bottleneck values (ascending), then a butterfly of the eight; the streams' products are added in
// stream order and divided by S.
// Every value is computed in f32 from bf16 (or int8) inputs and rounded once where it is stored.
#include "common.cuh"

namespace pelk_kernels {

namespace fused_mixer {

constexpr unsigned kStreams = 4;
constexpr unsigned kThreads = 256;
constexpr unsigned kWarps = kThreads / 32;
constexpr unsigned kMaxRows = 8;
constexpr unsigned kPiece = 256;  // columns of one wide block
constexpr unsigned kChunk = 32;   // outputs of one wide block

__device__ __forceinline__ float widen(bf16 v) { return __bfloat162float(v); }
__device__ __forceinline__ float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }
__device__ __forceinline__ float round_bf16(float x) { return __bfloat162float(__float2bfloat16(x)); }

// What both kernels read of the rows and the pending fold.
struct Rows {
  const bf16* hidden;
  const bf16* pending_output;   // null: no pending fold
  const bf16* pending_weights;  // S a row
  unsigned width;               // H

  // Column k of row r's S x H values, the pending fold applied.
  __device__ __forceinline__ float at(unsigned r, unsigned k) const {
    const float x = widen(hidden[size_t(r) * kStreams * width + k]);
    if (pending_output == nullptr) return x;
    const float o = widen(pending_output[size_t(r) * width + k % width]);
    return round_bf16(x + o * widen(pending_weights[r * kStreams + k / width]));
  }
};

// Sums N values over the block; every thread gets the N totals. `scratch` holds kWarps x N floats.
template <unsigned N>
__device__ __forceinline__ void block_sums(float (&v)[N], float* scratch) {
  const unsigned lane = threadIdx.x & 31u, warp = threadIdx.x >> 5;
  for (unsigned i = 0; i < N; ++i) v[i] = warp_sum(v[i]);
  __syncthreads();
  if (lane == 0)
    for (unsigned i = 0; i < N; ++i) scratch[warp * N + i] = v[i];
  __syncthreads();
  for (unsigned i = 0; i < N; ++i) {
    float total = 0.0f;
    for (unsigned w = 0; w < kWarps; ++w) total += scratch[w * N + i];
    v[i] = total;
  }
  __syncthreads();
}

// Output o of the first kernel's B + 4 (the bottleneck's, then the injection's) from its sum.
__device__ __forceinline__ void store_first(unsigned r, unsigned o, float sum, const float* down_scales, bf16* inject,
                                            bf16* low_rank, unsigned bottleneck) {
  if (o < bottleneck) {
    const float z = sum * down_scales[o] / float(kStreams);
    low_rank[size_t(r) * bottleneck + o] = __float2bfloat16(z * sigmoid(z));
  } else {
    inject[r * kStreams + (o - bottleneck)] = __float2bfloat16(2.0f * sigmoid(sum / float(kStreams)));
  }
}

// The first kernel by rows, for up to R rows.
template <unsigned R>
__device__ void first_by_rows(const Rows rows, const signed char* down_codes, const float* down_scales,
                              const bf16* norm, const bf16* gate, bf16* inject, unsigned n, unsigned bottleneck,
                              float eps, bf16* normed, bf16* low_rank) {
  __shared__ float scratch[kWarps * 2 * R * kStreams];
  const unsigned width = rows.width, wide = kStreams * width, t = threadIdx.x;
  if (n > R) n = R;

  float squares[R * kStreams];
  for (unsigned i = 0; i < R * kStreams; ++i) squares[i] = 0.0f;
  for (unsigned s = 0; s < kStreams; ++s)
    for (unsigned h = t; h < width; h += kThreads)
      for (unsigned r = 0; r < R; ++r)
        if (r < n) {
          const float x = rows.at(r, s * width + h);
          squares[r * kStreams + s] += x * x;
        }
  block_sums(squares, scratch);
  float scale[R * kStreams];
  for (unsigned i = 0; i < R * kStreams; ++i) scale[i] = rsqrtf(squares[i] / float(width) + eps);

  // This block's two outputs: bottleneck rows, or rows of the inject matrix.
  const unsigned half = bottleneck / 2, b = blockIdx.x;
  const bool injection = b >= half;
  const unsigned first = injection ? 2 * (b - half) : 2 * b;
  float sums[2 * R];
  for (unsigned i = 0; i < 2 * R; ++i) sums[i] = 0.0f;
  for (unsigned s = 0; s < kStreams; ++s)
    for (unsigned h = t; h < width; h += kThreads) {
      const unsigned k = s * width + h;
      const float w1 = 1.0f + widen(norm[k]);
      float w[2];
      for (unsigned j = 0; j < 2; ++j)
        w[j] = injection ? widen(gate[size_t(first + j) * wide + k])
                         : float(down_codes[size_t(first + j) * wide + k]);
      const bool writer = (k / kPiece) % gridDim.x == b;
      for (unsigned r = 0; r < R; ++r)
        if (r < n) {
          const float v = round_bf16(rows.at(r, k) * scale[r * kStreams + s] * w1);
          if (writer) normed[size_t(r) * wide + k] = __float2bfloat16(v);
          sums[2 * r] += v * w[0];
          sums[2 * r + 1] += v * w[1];
        }
    }
  block_sums(sums, scratch);
  if (t == 0)
    for (unsigned r = 0; r < n; ++r)
      for (unsigned j = 0; j < 2; ++j)
        store_first(r, injection ? bottleneck + first + j : first + j, sums[2 * r + j], down_scales, inject, low_rank,
                    bottleneck);
}

// The wide first kernel for 5 to 8 rows.
__device__ void first_wide(const Rows rows, const signed char* down_codes, const float* down_scales, const bf16* norm,
                           const bf16* gate, bf16* inject, unsigned n, unsigned bottleneck, float eps, bf16* normed,
                           bf16* low_rank, float* partials, float* squares_out, unsigned* counters) {
  __shared__ float values[kMaxRows][kPiece];
  __shared__ float scratch[kWarps * kMaxRows];
  __shared__ float scale[kMaxRows][kStreams];
  __shared__ unsigned last;
  const unsigned width = rows.width, wide = kStreams * width, t = threadIdx.x;
  const unsigned pieces = gridDim.x, g = blockIdx.x, c = blockIdx.y, chunks = gridDim.y;
  if (n > kMaxRows) n = kMaxRows;

  const unsigned k = g * kPiece + t;
  const float w1 = 1.0f + widen(norm[k]);
  float squares[kMaxRows];
  for (unsigned r = 0; r < kMaxRows; ++r) {
    const float x = r < n ? rows.at(r, k) : 0.0f;
    values[r][t] = x * w1;
    squares[r] = x * x;
  }
  block_sums(squares, scratch);
  if (t == 0)
    for (unsigned r = 0; r < kMaxRows; ++r) squares_out[(size_t(c) * pieces + g) * kMaxRows + r] = squares[r];

  const unsigned local = t / kMaxRows, r = t % kMaxRows, o = c * kChunk + local;
  const bool live = r < n && (o < bottleneck || (gate != nullptr && o < bottleneck + kStreams));
  float sum = 0.0f;
  if (live) {
    if (o < bottleneck) {
      const signed char* w = down_codes + size_t(o) * wide + size_t(g) * kPiece;
      for (unsigned j = 0; j < kPiece; ++j) sum += values[r][j] * float(w[j]);
    } else {
      const bf16* w = gate + size_t(o - bottleneck) * wide + size_t(g) * kPiece;
      for (unsigned j = 0; j < kPiece; ++j) sum += values[r][j] * widen(w[j]);
    }
  }
  partials[((size_t(c) * pieces + g) * kMaxRows + r) * kChunk + local] = sum;

  // The chunk's last block to finish sums the pieces.
  __threadfence();
  __syncthreads();
  if (t == 0) last = atomicAdd(&counters[c], 1u) == pieces - 1 ? 1u : 0u;
  __syncthreads();
  if (last == 0) return;
  __threadfence();
  const volatile float* done_squares = squares_out;
  const volatile float* done_partials = partials;
  const unsigned per_stream = pieces / kStreams;
  if (t < kMaxRows * kStreams) {
    const unsigned rr = t / kStreams, s = t % kStreams;
    float total = 0.0f;
    for (unsigned p = s * per_stream; p < (s + 1) * per_stream; ++p)
      total += done_squares[(size_t(c) * pieces + p) * kMaxRows + rr];
    scale[rr][s] = rsqrtf(total / float(width) + eps);
  }
  __syncthreads();
  if (live) {
    float v = 0.0f;
    for (unsigned p = 0; p < pieces; ++p)
      v += scale[r][p / per_stream] * done_partials[((size_t(c) * pieces + p) * kMaxRows + r) * kChunk + local];
    store_first(r, o, v, down_scales, inject, low_rank, bottleneck);
  }
  for (unsigned p = c; p < pieces; p += chunks) {
    const unsigned kk = p * kPiece + t, s = kk / width;
    const float pw = 1.0f + widen(norm[kk]);
    for (unsigned rr = 0; rr < n; ++rr)
      normed[size_t(rr) * wide + kk] = __float2bfloat16(rows.at(rr, kk) * scale[rr][s] * pw);
  }
  if (t == 0) counters[c] = 0;
}

// The second kernel for up to R rows.
template <unsigned R>
__device__ void second_by_rows(bf16* hidden, const signed char* up_codes, const float* up_scales, const bf16* normed,
                               const bf16* low_rank, const bf16* pending_output, const bf16* pending_weights,
                               unsigned n, unsigned width, unsigned bottleneck, bf16* output, const bf16* extra) {
  constexpr unsigned kColumns = 8;  // of each stream, a block
  __shared__ float products[R][kStreams * kColumns];
  const unsigned t = threadIdx.x, first = blockIdx.x * kColumns, wide = kStreams * width;
  if (n > R) n = R;

  // The pending fold lands in the hidden rows: thread (row, stream, column).
  if (pending_output != nullptr) {
    const unsigned r = t / (kStreams * kColumns), s = (t / kColumns) % kStreams, h = first + t % kColumns;
    if (r < n) {
      bf16* x = hidden + size_t(r) * wide + s * width + h;
      *x = __float2bfloat16(widen(*x) + widen(pending_output[size_t(r) * width + h]) *
                                            widen(pending_weights[r * kStreams + s]));
    }
  }
  __syncthreads();

  // Eight threads an up output q = s x H + h.
  const unsigned pair = t / 8, lane = t % 8, s = pair / kColumns, h = first + pair % kColumns;
  const size_t q = size_t(s) * width + h;
  const unsigned share = bottleneck / 8, from = lane * share;
  const signed char* codes = up_codes + q * bottleneck;
  float dots[R];
  for (unsigned r = 0; r < R; ++r) dots[r] = 0.0f;
  for (unsigned i = from; i < from + share; ++i) {
    const float w = float(codes[i]);
    for (unsigned r = 0; r < R; ++r)
      if (r < n) dots[r] += w * widen(low_rank[size_t(r) * bottleneck + i]);
  }
  for (unsigned r = 0; r < R; ++r)
    for (int offset = 1; offset < 8; offset <<= 1) dots[r] += __shfl_xor_sync(0xffffffffu, dots[r], offset);
  if (lane == 0)
    for (unsigned r = 0; r < n; ++r)
      products[r][pair] = sigmoid(dots[r] * up_scales[q]) * widen(normed[size_t(r) * wide + q]);
  __syncthreads();

  if (t < n * kColumns) {
    const unsigned r = t / kColumns, c = t % kColumns;
    float sum = 0.0f;
    for (unsigned st = 0; st < kStreams; ++st) sum += products[r][st * kColumns + c];
    float mixed = sum / float(kStreams);
    if (extra != nullptr) mixed += widen(extra[size_t(r) * width + first + c]);
    output[size_t(r) * width + first + c] = __float2bfloat16(mixed);
  }
}

}  // namespace fused_mixer

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The first kernel's arguments: hidden rows (S x H bf16 a row), the bottleneck's int8 rows (B of
// S x H) and their f32 scales, the norm weights (S x H bf16), the inject matrix (S rows of S x H
// bf16; null: none), the injection weights out (S bf16 a row), the pending fold's output rows
// (H bf16 a row; null: none) and its injection weights (S bf16 a row), n, H, B, epsilon, the
// normed streams out (S x H bf16 a row), the bottleneck rows out (B bf16 a row).
#define PELK_MIXER_FIRST(name, rows)                                                                                 \
  extern "C" __global__ void __launch_bounds__(256)                                                                  \
      name(const bf16* hidden, const signed char* down_codes, const float* down_scales, const bf16* norm,            \
           const bf16* gate, bf16* inject, const bf16* pending_output, const bf16* pending_weights, unsigned n,      \
           unsigned width, unsigned bottleneck, float eps, bf16* normed, bf16* low_rank) {                           \
    fused_mixer::first_by_rows<rows>({hidden, pending_output, pending_weights, width}, down_codes, down_scales, norm, \
                                     gate, inject, n, bottleneck, eps, normed, low_rank);                            \
  }                                                                                                                  \
  PELK_KERNEL(name, 256)

PELK_MIXER_FIRST(pk_155, 1)
PELK_MIXER_FIRST(pk_156, 2)
PELK_MIXER_FIRST(pk_157, 4)
PELK_MIXER_FIRST(pk_158, 8)

// The wide first kernel: the by-rows arguments, then the partial sums, the sums of squares and the
// chunk counters (zero between launches).
extern "C" __global__ void __launch_bounds__(256)
    pk_159(const bf16* hidden, const signed char* down_codes, const float* down_scales, const bf16* norm,
           const bf16* gate, bf16* inject, const bf16* pending_output, const bf16* pending_weights, unsigned n,
           unsigned width, unsigned bottleneck, float eps, bf16* normed, bf16* low_rank, float* partials,
           float* squares, unsigned* counters) {
  fused_mixer::first_wide({hidden, pending_output, pending_weights, width}, down_codes, down_scales, norm, gate,
                          inject, n, bottleneck, eps, normed, low_rank, partials, squares, counters);
}
PELK_KERNEL(pk_159, 256)

// The second kernel's arguments: hidden rows (the pending fold written back), the up side's int8
// rows (S x H of B) and their f32 scales, the normed streams and the bottleneck rows of the first
// kernel, the pending fold's output rows (null: none) and weights, n, H, B, the mixed rows out
// (H bf16 a row), rows added to them (null: none).
#define PELK_MIXER_SECOND(name, rows)                                                                            \
  extern "C" __global__ void __launch_bounds__(256)                                                              \
      name(bf16* hidden, const signed char* up_codes, const float* up_scales, const bf16* normed,                \
           const bf16* low_rank, const bf16* pending_output, const bf16* pending_weights, unsigned n,            \
           unsigned width, unsigned bottleneck, bf16* output, const bf16* extra) {                               \
    fused_mixer::second_by_rows<rows>(hidden, up_codes, up_scales, normed, low_rank, pending_output,             \
                                      pending_weights, n, width, bottleneck, output, extra);                     \
  }                                                                                                              \
  PELK_KERNEL(name, 256)

PELK_MIXER_SECOND(pk_160, 1)
PELK_MIXER_SECOND(pk_161, 2)
PELK_MIXER_SECOND(pk_162, 4)
PELK_MIXER_SECOND(pk_163, 8)
