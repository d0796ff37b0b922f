// The qwen4x experts step's kernels over the hidden width 2560: the fused front of a graph step
// (pk_173: router, top-k and the selection staged for the host), the step's front (pk_144, pk_75),
// the routed experts of the GPU expert cache pair by pair (pk_146, pk_143), their combine
// (pk_145, pk_137; in a graph step both at once, pk_142), and the int8 shared expert: rows made
// bf16 (pk_167), SiLU-and-multiply (pk_184), the gate (pk_149), and the fused products of 1 to 8
// rows (pk_175 to pk_182).
//
// The arithmetic is that of the model's sparse MoE block: for a token x, out = sum over its k
// choices of weight x Down(silu(Gate x) * (Up x)) + sigmoid(g . x) x SharedDown(silu(SG x) * (SU x)).
//
// Decode.
// - Routed experts sit in the places of the layer's expert cache as codebook rows (the offloaded
//   pack's formats, as the streaming prefill reads them): a place's codes hold the down matrix
//   (640 neuron rows of 2560 output columns, stored transposed) and then the gate-and-up matrix
//   (1280 rows of 2560: the gate's 640, then the up's 640); its codebooks hold 2^w bf16 values a
//   row in the same order. A row's 2560 codes of w bits (2, 3 or 4) are packed little-endian (code
//   c starts at bit w x c); weight (r, c) = codebook_r[code(r, c)]. The place table (QxPlaceTable
//   of gpu/kern_qx.h) gives the two buffers, the bytes of a place in each, and each expert's
//   widths (up in bits 0-7, down in bits 8-15).
// - The shared expert is int8 rows with one f32 scale a row: weight (r, c) = code(r, c) x scale_r,
//   gate-and-up 2S rows of 2560 (the gate's S, then the up's S), down 2560 rows of S.
//
// Order of sums (all f32, products of widened bf16 or int8 values):
// - pk_173: each logit is summed by 64 threads over columns t, t + 64, ... in ascending order (fma),
//   then a tree of the 64 partial sums (pairs 32 apart, then 16, ... 1 apart); the top-k is that of
//   the MoE router kernels (moe.cu): with switch bit 2 the logits rounded to bf16, softmax in double
//   (sum over the experts in ascending order), a key of score + bias, ties to the lower id, the
//   weight the score (times the per-expert scale when given), normalised by the f32 sum in choice
//   order with bit 1, times the routed scale.
// - pk_146: each gate or up row of a pair is summed by 8 threads over eighths of 320 columns in
//   ascending order, one fused multiply-add a column; the eighths are added 0 to 7 in order.
// - pk_143: h[n] = bf16(silu(min(g, L)) x min(L, max(-L, u))), silu(v) = v / (1 + expf(-v)); each
//   output column sums h[n] x down[n][c] over its split's neurons in ascending order (fma).
// - pk_145: per token and column, from the base value (or 0): for each choice in order, the sum of
//   its splits in order (from 0), times its weight, added (fma); then the host's sum added.
// - pk_137: the output value widened, plus the f32 sum, rounded to bf16 once.
// - pk_142: the sum of pk_145 from 0 (choices in order, each its splits in order from 0, times its
//   weight, fma; choices without a place left out; then the host's sum added), kept as f32, then
//   the gated shared expert's row widened plus that sum, rounded to bf16 once, as pk_137 rounds.
// - pk_175 to pk_178 and pk_179 to pk_182: one warp an output, lane l summing columns l, l + 32,
//   ... in ascending order (fma), then the warp's butterfly sum; times the row's scale; the gate is
//   sigmoid(x . g) with x . g summed the same way.
// Every bf16 result is rounded once, to nearest even. References in float64 differ by the f32
// rounding of these sums and, where a bf16 h feeds a second product, by one bf16 step of h.
#include "common.cuh"

namespace pelk_kernels {

namespace qx {

constexpr unsigned kWidth = 2560;
constexpr unsigned kNeurons = 640;
constexpr unsigned kGateUpRows = 2 * kNeurons;

__device__ __forceinline__ float widen(bf16 v) { return __bfloat162float(v); }
__device__ __forceinline__ float widen_bits(unsigned short b) { return __uint_as_float(unsigned(b) << 16); }
__device__ __forceinline__ float silu(float v) { return v / (1.0f + expf(-v)); }
__device__ __forceinline__ float sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }

// The place table's head; the experts' widths follow it, one 32-bit word an expert.
struct PlaceTable {
  unsigned long long codes, codebooks, codes_bytes, codebook_bytes;
  unsigned widths[1];
};

// One matrix of codebook rows of 2560 columns.
struct CodebookMatrix {
  const unsigned char* codes;
  const unsigned short* book;
  unsigned width;

  __device__ float at(unsigned r, unsigned c) const {
    const unsigned char* row = codes + size_t(r) * (kWidth / 8 * width);
    const unsigned bit = width * c;
    unsigned v = row[bit >> 3];
    if ((bit & 7u) + width > 8u) v |= unsigned(row[(bit >> 3) + 1]) << 8;
    const unsigned code = (v >> (bit & 7u)) & ((1u << width) - 1u);
    return widen_bits(book[(size_t(r) << width) + code]);
  }
};

// The down (first) or gate-and-up (second) matrix of the expert in `place`.
__device__ CodebookMatrix place_matrix(const PlaceTable* t, unsigned expert, long long place, bool gate_up) {
  const unsigned up = t->widths[expert] & 0xFFu, down = (t->widths[expert] >> 8) & 0xFFu;
  const unsigned char* codes = reinterpret_cast<const unsigned char*>(t->codes) + size_t(place) * t->codes_bytes;
  const unsigned char* books = reinterpret_cast<const unsigned char*>(t->codebooks) + size_t(place) * t->codebook_bytes;
  if (!gate_up) return {codes, reinterpret_cast<const unsigned short*>(books), down};
  return {codes + size_t(kNeurons) * (kWidth / 8 * down),
          reinterpret_cast<const unsigned short*>(books + (size_t(kNeurons) << down) * 2), up};
}

// ---- the fused front of a graph step ------------------------------------------------------------

__device__ __forceinline__ void fence_for_host() {
#ifdef __CUDACC__
  __threadfence_system();
#else
  __threadfence();
#endif
}

// The top-k of one token's logits (one thread), as the router kernels choose.
__device__ void choose_experts(const float* logits, const float* bias, const float* scale, unsigned experts, unsigned k,
                               unsigned switches, float routed_scale, long long* ids, float* weights) {
  const bool sigmoid_scores = switches & 1u, normalise = switches & 2u, round_logits = switches & 4u;
  auto logit = [&](unsigned e) { return round_logits ? widen(__float2bfloat16(logits[e])) : logits[e]; };
  double largest = -INFINITY, sum = 0.0;
  if (!sigmoid_scores) {
    for (unsigned e = 0; e < experts; ++e) largest = fmax(largest, double(logit(e)));
    for (unsigned e = 0; e < experts; ++e) sum += exp(double(logit(e)) - largest);
  }
  auto score = [&](unsigned e) {
    const double v = double(logit(e));
    return sigmoid_scores ? float(1.0 / (1.0 + exp(-v))) : float(exp(v - largest) / sum);
  };
  unsigned long long taken[16] = {};  // up to 1024 experts
  float total = 0.0f;
  for (unsigned c = 0; c < k; ++c) {
    float best = -INFINITY;
    unsigned best_id = 0xFFFFFFFFu;
    for (unsigned e = 0; e < experts; ++e) {
      if (taken[e >> 6] >> (e & 63) & 1ull) continue;
      float key = bias ? score(e) + bias[e] : score(e);
      if (key != key) key = -INFINITY;
      if (best_id == 0xFFFFFFFFu || key > best) best = key, best_id = e;
    }
    taken[best_id >> 6] |= 1ull << (best_id & 63);
    float w = score(best_id);
    if (scale) w = w * scale[best_id];
    ids[c] = (long long)best_id;
    weights[c] = w;
    total = total + w;
  }
  for (unsigned c = 0; c < k; ++c) weights[c] = (normalise ? weights[c] / total : weights[c]) * routed_scale;
}

// Blocks 0 .. 5 tokens - 1: row b / 5, columns (b mod 5) x 512 onwards of the input into the device
// activations and their staging copy. Blocks after them: 8 experts each, 64 threads an expert, the
// logits of every token. The last block to finish (counted in `arrivals`, reset for the next run)
// chooses each token's experts into the device ids and weights and their staging copies, then
// advances the front word.
__device__ void fused_front(const bf16* x, int stride, const bf16* router, float* logits, int tokens, int experts,
                            int values, const float* bias, float* weights, int k, int switches, float routed_scale,
                            unsigned* arrivals, float* staged_weights, const float* expert_scale, bf16* activations,
                            long long* ids, long long* staged_ids, bf16* staged_activations, volatile unsigned* front) {
  __shared__ float partial[512];
  __shared__ int last;
  const unsigned b = blockIdx.x, t = threadIdx.x, copy_blocks = 5 * unsigned(tokens);
  if (b < copy_blocks) {
    const unsigned row = b / 5, c = (b % 5) * 512 + t;
    const bf16 v = x[size_t(row) * unsigned(stride) + c];
    activations[size_t(row) * kWidth + c] = v;
    staged_activations[size_t(row) * kWidth + c] = v;
  } else {
    const unsigned e = (b - copy_blocks) * 8 + t / 64, lane = t & 63;
    for (unsigned r = 0; r < unsigned(tokens); ++r) {
      float sum = 0.0f;
      if (e < unsigned(experts)) {
        const bf16* xr = x + size_t(r) * unsigned(stride);
        const bf16* wr = router + size_t(e) * unsigned(values);
        for (unsigned c = lane; c < unsigned(values); c += 64) sum = fmaf(widen(xr[c]), widen(wr[c]), sum);
      }
      partial[t] = sum;
      __syncthreads();
      for (unsigned apart = 32; apart > 0; apart >>= 1) {
        if (lane < apart) partial[t] += partial[t + apart];
        __syncthreads();
      }
      if (lane == 0 && e < unsigned(experts)) logits[size_t(r) * unsigned(experts) + e] = partial[t];
      __syncthreads();
    }
  }
  __syncthreads();
  if (t == 0) {
    __threadfence();
    last = atomicAdd(arrivals, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last) return;
  __threadfence();
  if (t < unsigned(tokens)) {
    const size_t at = size_t(t) * unsigned(k);
    choose_experts(logits + size_t(t) * unsigned(experts), bias, expert_scale, unsigned(experts), unsigned(k),
                   unsigned(switches), routed_scale, ids + at, weights + at);
    for (unsigned c = 0; c < unsigned(k); ++c)
      staged_ids[at + c] = ids[at + c], staged_weights[at + c] = weights[at + c];
  }
  __syncthreads();
  if (t == 0) {
    *arrivals = 0;
    fence_for_host();
    *front = *front + 1;
    fence_for_host();
  }
}

// ---- the step's front ---------------------------------------------------------------------------

// Row blockIdx.x, columns blockIdx.y x 512 + thread: the input copied to the step's device
// activations and the routed accumulator zeroed (either may be null).
__device__ void take_rows(const bf16* x, int width, bf16* copy, float* accumulator) {
  const unsigned c = blockIdx.y * blockDim.x + threadIdx.x;
  if (c >= unsigned(width)) return;
  const size_t i = size_t(blockIdx.x) * unsigned(width) + c;
  if (copy) copy[i] = x[i];
  if (accumulator) accumulator[i] = 0.0f;
}

// The top-k's ids as the pairs' expert ids (-1 for an id outside 0 .. experts - 1), and no place
// yet for any pair (places may be null).
__device__ void take_choices(const long long* ids, long long* pair_ids, long long* places, unsigned n, int experts) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const long long id = ids[i];
  pair_ids[i] = id >= 0 && id < experts ? id : -1;
  if (places) places[i] = -1;
}

// ---- routed experts, pair by pair ---------------------------------------------------------------

// Item row blockIdx.y is pair p = pairs[row]; block blockIdx.x takes gate-and-up rows 32 x
// blockIdx.x onwards. The pair's input row is token p / k (gather) or the item's row. A pair
// without a place is left alone.
__device__ void pair_gate_up(const bf16* x, const int* pairs, const long long* places, const long long* experts,
                             const PlaceTable* table, float* gate_up, int k, int gather) {
  __shared__ float eighths[256];
  const unsigned row = blockIdx.y, p = unsigned(pairs[row]);
  const long long place = places[p];
  if (place < 0) return;  // the whole block leaves together
  const CodebookMatrix m = place_matrix(table, unsigned(experts[p]), place, true);
  const unsigned r = blockIdx.x * 32 + (threadIdx.x >> 3), q = threadIdx.x & 7;
  const bf16* xr = x + size_t(gather ? p / unsigned(k) : row) * kWidth;
  float sum = 0.0f;
  for (unsigned c = q * (kWidth / 8); c < (q + 1) * (kWidth / 8); ++c) sum = fmaf(widen(xr[c]), m.at(r, c), sum);
  eighths[threadIdx.x] = sum;
  __syncthreads();
  if (q != 0) return;
  float total = 0.0f;
  for (unsigned i = 0; i < 8; ++i) total += eighths[threadIdx.x + i];
  gate_up[size_t(row) * kGateUpRows + r] = total;
}

// Split blockIdx.x of v over the 640 neurons for item row blockIdx.y: the activated values of the
// split's neurons, then their share of the down product into the pair's partial row p x v + split.
// `zero_absent`: a pair without a place gets zero partial rows.
__device__ void pair_down(const float* gate_up, const int* pairs, const long long* places, const long long* experts,
                          const PlaceTable* table, float* partial, int v, float clamp, int zero_absent) {
  __shared__ float h[kNeurons];
  const unsigned split = blockIdx.x, row = blockIdx.y, p = unsigned(pairs[row]);
  const unsigned first = split * kNeurons / unsigned(v), end = (split + 1) * kNeurons / unsigned(v);
  float* out = partial + (size_t(p) * unsigned(v) + split) * kWidth;
  const long long place = places[p];
  if (place < 0) {
    if (zero_absent)
      for (unsigned c = threadIdx.x; c < kWidth; c += blockDim.x) out[c] = 0.0f;
    return;
  }
  const float* gu = gate_up + size_t(row) * kGateUpRows;
  for (unsigned n = first + threadIdx.x; n < end; n += blockDim.x) {
    const float g = fminf(gu[n], clamp), u = fminf(clamp, fmaxf(-clamp, gu[kNeurons + n]));
    h[n] = widen(__float2bfloat16(silu(g) * u));
  }
  __syncthreads();
  const CodebookMatrix down = place_matrix(table, unsigned(experts[p]), place, false);
  for (unsigned c = threadIdx.x; c < kWidth; c += blockDim.x) {
    float sum = 0.0f;
    for (unsigned n = first; n < end; ++n) sum = fmaf(h[n], down.at(n, c), sum);
    out[c] = sum;
  }
}

// Onto acc, token t's routed sums at column c over its choices that have a place, then the host's
// sum (may be null) at element i.
__device__ float add_pair_sums(float acc, const float* partial, const float* weights, const long long* places,
                               const float* host, unsigned t, unsigned c, size_t i, int k, int v) {
  for (unsigned j = 0; j < unsigned(k); ++j) {
    const size_t p = size_t(t) * unsigned(k) + j;
    if (places[p] < 0) continue;
    float sum = 0.0f;
    for (unsigned s = 0; s < unsigned(v); ++s) sum += partial[(p * unsigned(v) + s) * kWidth + c];
    acc = fmaf(weights[p], sum, acc);
  }
  if (host) acc += host[i];
  return acc;
}

// Token blockIdx.x, column blockIdx.y x 512 + thread: the routed sum of the token's choices that
// have a place, on the base (may be null), then the host's sum (may be null).
__device__ void combine_pairs(const float* partial, const float* weights, const long long* places, const float* base,
                              const float* host, float* out, int k, int v) {
  const unsigned t = blockIdx.x, c = blockIdx.y * blockDim.x + threadIdx.x;
  if (c >= kWidth) return;
  const size_t i = size_t(t) * kWidth + c;
  out[i] = add_pair_sums(base ? base[i] : 0.0f, partial, weights, places, host, t, c, i, k, v);
}

// out (holding the gated shared expert's rows) += the routed sums, one rounding.
__device__ void add_into_rows(const float* sums, bf16* out, unsigned count) {
  const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < count) out[i] = __float2bfloat16(widen(out[i]) + sums[i]);
}

// The graph step's finish: out = the shared expert's rows plus the routed sums (kept in `sums`).
__device__ void finish_rows(const float* partial, const float* weights, const long long* places, const float* host,
                            const bf16* shared, float* sums, bf16* out, int k, int v) {
  const unsigned t = blockIdx.x, c = blockIdx.y * blockDim.x + threadIdx.x;
  if (c >= kWidth) return;
  const size_t i = size_t(t) * kWidth + c;
  const float acc = add_pair_sums(0.0f, partial, weights, places, host, t, c, i, k, v);
  if (sums) sums[i] = acc;
  out[i] = __float2bfloat16(widen(shared[i]) + acc);
}

// ---- the int8 shared expert ---------------------------------------------------------------------

// dst [rows x columns] bf16 from int8 rows [src_rows x src_columns] with a scale a row; the rest
// of dst zero. Four values a thread.
__device__ void int8_rows_to_bf16(const signed char* src, const float* scales, bf16* dst, int src_rows, int src_columns,
                                  int rows, int columns) {
  const size_t first = (size_t(blockIdx.x) * blockDim.x + threadIdx.x) * 4, total = size_t(rows) * unsigned(columns);
  for (size_t i = first; i < first + 4 && i < total; ++i) {
    const size_t r = i / unsigned(columns), c = i % unsigned(columns);
    const bool inside = r < size_t(src_rows) && c < size_t(src_columns);
    dst[i] = __float2bfloat16(inside ? float(src[r * unsigned(src_columns) + c]) * scales[r] : 0.0f);
  }
}

// out [n x c] = bf16(silu(gate) x up) of in [n x 2c] (each row the gate's c, then the up's c).
__device__ void silu_and_multiply(const bf16* in, bf16* out, int c, int n) {
  const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= size_t(n) * unsigned(c)) return;
  const size_t r = i / unsigned(c), j = i % unsigned(c);
  const bf16* row = in + r * 2 * unsigned(c);
  out[i] = __float2bfloat16(silu(widen(row[j])) * widen(row[unsigned(c) + j]));
}

// rows [n x width] scaled by sigmoid of each row's gate logit (bf16).
__device__ void gate_rows(bf16* rows, const bf16* gate, int n, int width) {
  const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= size_t(n) * unsigned(width)) return;
  rows[i] = __float2bfloat16(widen(rows[i]) * sigmoid(widen(gate[i / unsigned(width)])));
}

// Lane-strided dot product of an int8 row and a bf16 row over `columns`, summed over the warp.
__device__ __forceinline__ float warp_dot(const signed char* codes, const bf16* x, unsigned columns) {
  const unsigned lane = threadIdx.x & 31u;
  float sum = 0.0f;
  for (unsigned c = lane; c < columns; c += 32) sum = fmaf(float(codes[c]), widen(x[c]), sum);
  return warp_sum(sum);
}

__device__ __forceinline__ float warp_dot_bf16(const bf16* a, const bf16* x, unsigned columns) {
  const unsigned lane = threadIdx.x & 31u;
  float sum = 0.0f;
  for (unsigned c = lane; c < columns; c += 32) sum = fmaf(widen(a[c]), widen(x[c]), sum);
  return warp_sum(sum);
}

// Blocks 0 .. ceil(c / 8) - 1: neurons 8 x block onwards, one warp each, h = bf16(silu(gate) x up)
// for the n rows; the last block: the gate logit x . g of each row (f32) into `gate`.
template <unsigned MaxRows>
__device__ void shared_gate_up(const bf16* x, const signed char* codes, const float* scales, const bf16* gate_vector,
                               bf16* h, float* gate, int n, int c, int width) {
  const unsigned warp = threadIdx.x >> 5, lane = threadIdx.x & 31u, rows = unsigned(n) < MaxRows ? n : MaxRows;
  const unsigned neuron_blocks = (unsigned(c) + 7) / 8;
  if (blockIdx.x >= neuron_blocks) {
    for (unsigned r = warp; r < rows; r += blockDim.x / 32) {
      const float g = warp_dot_bf16(gate_vector, x + size_t(r) * unsigned(width), unsigned(width));
      if (lane == 0) gate[r] = g;
    }
    return;
  }
  const unsigned j = blockIdx.x * 8 + warp;
  if (j >= unsigned(c)) return;  // a whole warp leaves together
  const signed char* gate_row = codes + size_t(j) * unsigned(width);
  const signed char* up_row = codes + size_t(unsigned(c) + j) * unsigned(width);
  for (unsigned r = 0; r < rows; ++r) {
    const bf16* xr = x + size_t(r) * unsigned(width);
    const float g = warp_dot(gate_row, xr, unsigned(width)) * scales[j];
    const float u = warp_dot(up_row, xr, unsigned(width)) * scales[unsigned(c) + j];
    if (lane == 0) h[size_t(r) * unsigned(c) + j] = __float2bfloat16(silu(g) * u);
  }
}

// Outputs 32 x block onwards, four a warp: out[r][o] = bf16(sigmoid(gate[r]) x scale_o x
// sum_j h[r][j] code[o][j]); without a gate (null) the factor is 1.
template <unsigned MaxRows>
__device__ void shared_down(const bf16* h, const signed char* codes, const float* scales, const float* gate, bf16* out,
                            int n, int c, int width) {
  const unsigned warp = threadIdx.x >> 5, lane = threadIdx.x & 31u, rows = unsigned(n) < MaxRows ? n : MaxRows;
  for (unsigned q = 0; q < 4; ++q) {
    const unsigned o = blockIdx.x * 32 + warp * 4 + q;
    if (o >= unsigned(width)) return;
    const signed char* row = codes + size_t(o) * unsigned(c);
    for (unsigned r = 0; r < rows; ++r) {
      const float sum = warp_dot(row, h + size_t(r) * unsigned(c), unsigned(c)) * scales[o];
      if (lane == 0) out[size_t(r) * unsigned(width) + o] = __float2bfloat16(gate ? sigmoid(gate[r]) * sum : sum);
    }
  }
}

}  // namespace qx

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The fused front, 24 arguments: input, its stride, router weights [experts x values] bf16, logits
// [tokens x experts] f32, tokens, experts, values, router bias (f32 or null), not read, routed
// weights out, k, switches, routed scale, the arrival counter (a zeroed device word), staged weights
// out, per-expert scale (f32 or null), not read, device activations out, not read, device ids out,
// not read, staged ids out, staged activations out, the front word: grid 5 tokens + ceil(experts /
// 8), block 512.
extern "C" __global__ void __launch_bounds__(512)
    pk_173(const bf16* x, int stride, const bf16* router, float* logits, int tokens, int experts, int values,
           const float* bias, void*, float* weights, int k, int switches, float routed_scale, unsigned* arrivals,
           float* staged_weights, const float* expert_scale, void*, bf16* activations, const void*, long long* ids, int,
           long long* staged_ids, bf16* staged_activations, unsigned* front) {
  qx::fused_front(x, stride, router, logits, tokens, experts, values, bias, weights, k, switches, routed_scale,
                  arrivals, staged_weights, expert_scale, activations, ids, staged_ids, staged_activations, front);
}
PELK_KERNEL(pk_173, 512)

// Input rows, width, device activations (or null), routed accumulator (or null), unused: grid
// (rows, 5), block 512.
extern "C" __global__ void __launch_bounds__(512)
    pk_144(const bf16* x, int width, bf16* copy, float* accumulator, void*) {
  qx::take_rows(x, width, copy, accumulator);
}
PELK_KERNEL(pk_144, 512)

// Top-k ids (int64), pair ids out (int64), places out (int64, or null), pairs, experts: grid
// ceil(pairs / 256), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_75(const long long* ids, long long* pair_ids, long long* places, unsigned n, int experts) {
  qx::take_choices(ids, pair_ids, places, n, experts);
}
PELK_KERNEL(pk_75, 256)

// Input rows, the item's pair numbers (int32), places by pair, expert ids by pair (int64), the
// place table, gate-and-up sums out [count x 1280] f32, unused, k, gather: grid (40, count),
// block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_146(const bf16* x, const int* pairs, const long long* places, const long long* experts, const void* table,
           float* gate_up, void*, int k, int gather) {
  qx::pair_gate_up(x, pairs, places, experts, static_cast<const qx::PlaceTable*>(table), gate_up, k, gather);
}
PELK_KERNEL(pk_146, 256)

// Gate-and-up sums, the item's pair numbers, places, expert ids, the place table, partial rows
// out [pairs x v x 2560] f32, unused, v, clamp, zero_absent: grid (v, count), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_143(const float* gate_up, const int* pairs, const long long* places, const long long* experts, const void* table,
           float* partial, void*, int v, float clamp, int zero_absent) {
  qx::pair_down(gate_up, pairs, places, experts, static_cast<const qx::PlaceTable*>(table), partial, v, clamp,
                zero_absent);
}
PELK_KERNEL(pk_143, 256)

// Partial rows, routing weights (f32), places (int64), base rows (f32 or null), host sums (f32 or
// null), output rows (f32), k, v: grid (tokens, 5), block 512.
extern "C" __global__ void __launch_bounds__(512)
    pk_145(const float* partial, const float* weights, const long long* places, const float* base, const float* host,
           float* out, int k, int v) {
  qx::combine_pairs(partial, weights, places, base, host, out, k, v);
}
PELK_KERNEL(pk_145, 512)

// Routed sums (f32), output rows (bf16, added into), values: grid values / 256, block 256.
extern "C" __global__ void __launch_bounds__(256) pk_137(const float* sums, bf16* out, unsigned count) {
  qx::add_into_rows(sums, out, count);
}
PELK_KERNEL(pk_137, 256)

// The graph step's finish: partial rows, routing weights (f32), places (int64), host sums (f32 or
// null), the gated shared expert's rows (bf16), the routed sums out (f32 or null), output rows
// (bf16), the front's arrival word (not read), k, v: grid (tokens, 5), block 512.
extern "C" __global__ void __launch_bounds__(512)
    pk_142(const float* partial, const float* weights, const long long* places, const float* host, const bf16* shared,
           float* sums, bf16* out, void*, int k, int v) {
  qx::finish_rows(partial, weights, places, host, shared, sums, out, k, v);
}
PELK_KERNEL(pk_142, 512)

// int8 rows, their scales (f32), bf16 destination, source rows f and columns d, destination rows e
// and columns c: grid ceil(c x e / 1024), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pk_167(const signed char* src, const float* scales, bf16* dst, int f, int d, int e, int c) {
  qx::int8_rows_to_bf16(src, scales, dst, f, d, e, c);
}
PELK_KERNEL(pk_167, 256)

// Gate-and-up rows [n x 2c] bf16, output [n x c] bf16, c, n: grid ceil(c x n / 256), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_184(const bf16* in, bf16* out, int c, int n) {
  qx::silu_and_multiply(in, out, c, n);
}
PELK_KERNEL(pk_184, 256)

// Rows [n x width] bf16 (scaled in place), gate logits [n] bf16, n, width: grid ceil(n x width /
// 256), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_149(const bf16* gate, bf16* rows, int n, int width) {
  qx::gate_rows(rows, gate, n, width);
}
PELK_KERNEL(pk_149, 256)

// Input rows, gate-and-up codes and scales, gate vector, h out [n x c], gate logits out [n] f32,
// n, c, width: grid (c - 1) / 8 + 2, block 256. Builds for 1, 2, 4 and 8 rows.
#define PELK_SHARED_GATE_UP(name, rows)                                                                    \
  extern "C" __global__ void __launch_bounds__(256)                                                        \
      name(const bf16* x, const signed char* codes, const float* scales, const bf16* gate_vector, bf16* h, \
           float* gate, int n, int c, int width) {                                                         \
    qx::shared_gate_up<rows>(x, codes, scales, gate_vector, h, gate, n, c, width);                         \
  }                                                                                                        \
  PELK_KERNEL(name, 256)
PELK_SHARED_GATE_UP(pk_175, 1)
PELK_SHARED_GATE_UP(pk_176, 2)
PELK_SHARED_GATE_UP(pk_177, 4)
PELK_SHARED_GATE_UP(pk_178, 8)

// h [n x c], down codes and scales, gate logits (f32 or null), output rows [n x width] bf16, n, c,
// width: grid width / 32, block 256. Builds for 1, 2, 4 and 8 rows.
#define PELK_SHARED_DOWN(name, rows)                                                                                   \
  extern "C" __global__ void __launch_bounds__(256) name(const bf16* h, const signed char* codes, const float* scales, \
                                                         const float* gate, bf16* out, int n, int c, int width) {      \
    qx::shared_down<rows>(h, codes, scales, gate, out, n, c, width);                                                   \
  }                                                                                                                    \
  PELK_KERNEL(name, 256)
PELK_SHARED_DOWN(pk_179, 1)
PELK_SHARED_DOWN(pk_180, 2)
PELK_SHARED_DOWN(pk_181, 4)
PELK_SHARED_DOWN(pk_182, 8)
