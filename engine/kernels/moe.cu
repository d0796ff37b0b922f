// The mixture-of-experts kernels of the experts layers: the router product, the top-k choice of
// experts, the activations of the routed rows, the combine with the shared expert, and the
// row-layout second matrix of sparse experts with the pass that adds its partial sums.
//
// Every kernel states the order of its sums and roundings, so that a host reference can give the
// same bits: products of two bf16 values are exact in float32, so one fused multiply-add a step
// is one rounded float32 addition. Transcendental functions run in double and are rounded to
// float32 once.
#include "common.cuh"
#include "pair_sums.cuh"

namespace pelk_kernels {

__device__ __forceinline__ float bf16_value(bf16 v) { return __bfloat162float(v); }
__device__ __forceinline__ bool is_nan(float v) { return v != v; }

// Products that the compiler may not fuse with a following addition: the stated roundings hold.
#ifdef __CUDACC__
__device__ __forceinline__ float mul_rn(float a, float b) { return __fmul_rn(a, b); }
__device__ __forceinline__ double dmul_rn(double a, double b) { return __dmul_rn(a, b); }
#else
__device__ __forceinline__ float mul_rn(float a, float b) { return a * b; }
__device__ __forceinline__ double dmul_rn(double a, double b) { return a * b; }
#endif

// ---- router product ---------------------------------------------------------------------------

// logits[r, e] = x[r] . w[e] over `values` values. A block covers 8 rows and 8 experts, four
// threads an output: each sums one consecutive quarter of the values in ascending order (one fused
// multiply-add a value, from 0), and the output is ((q0 + q1) + q2) + q3.
__device__ void router_product(const bf16* x, int stride, const bf16* w, float* logits, unsigned rows,
                               unsigned experts, unsigned values) {
  __shared__ float quarters[256];
  unsigned out = threadIdx.x >> 2, quarter = threadIdx.x & 3;
  unsigned row = blockIdx.y * 8 + (out >> 3), expert = blockIdx.x * 8 + (out & 7);
  unsigned span = values / 4, first = quarter * span, last = quarter == 3 ? values : first + span;
  float acc = 0.0f;
  if (row < rows && expert < experts) {
    const bf16* a = x + size_t(row) * unsigned(stride);
    const bf16* b = w + size_t(expert) * values;
    for (unsigned i = first; i < last; ++i) acc = fmaf(bf16_value(a[i]), bf16_value(b[i]), acc);
  }
  quarters[threadIdx.x] = acc;
  __syncthreads();
  if (quarter == 0 && row < rows && expert < experts) {
    const float* q = quarters + threadIdx.x;
    logits[size_t(row) * experts + expert] = ((q[0] + q[1]) + q[2]) + q[3];
  }
}

// ---- top-k ------------------------------------------------------------------------------------

// One warp a row, four rows a block. Switch bit 0: sigmoid scores (else softmax); bit 1: the
// chosen weights are normalised; bit 2: the logits are rounded to bf16 first (a router whose
// product is kept in bf16).
//
// Scores: sigmoid s = 1 / (1 + exp(-l)) in double, rounded to float; softmax: m the largest logit,
// the sum over every expert in ascending order in double of exp(l - m), s = exp(l - m) / sum in
// double, rounded to float. The choice takes the k largest keys, key = s + bias (float32) with a
// selection bias and s without, ties to the lower id, a NaN key counting as minus infinity. The
// weight of a choice is s times the per-expert scale when one is given (float32); normalising
// divides each by the float32 sum of the k weights in choice order; then each is multiplied by the
// routed scale.
template <unsigned MaxExperts>
__device__ void router_topk(const float* logits, const float* bias, const float* scale, long long* ids,
                            float* weights, unsigned rows, unsigned experts, unsigned k, unsigned switches,
                            float routed_scale) {
  constexpr unsigned kPerLane = MaxExperts / 32;
  __shared__ float scores[4][MaxExperts];
  __shared__ double sums[4];
  unsigned warp = threadIdx.x >> 5, lane = threadIdx.x & 31;
  unsigned row = blockIdx.x * 4 + warp;
  if (row >= rows) return;  // a whole warp leaves together
  const float* l = logits + size_t(row) * experts;
  bool sigmoid = switches & 1u, normalise = switches & 2u, round_logits = switches & 4u;
  auto logit = [&](unsigned e) {
    float v = l[e];
    return round_logits ? bf16_value(__float2bfloat16(v)) : v;
  };

  float largest = -INFINITY;
  if (!sigmoid) {
    for (unsigned e = lane; e < experts; e += 32) largest = fmaxf(largest, logit(e));
    for (int offset = 16; offset > 0; offset >>= 1) largest = fmaxf(largest, __shfl_xor_sync(0xffffffffu, largest, offset));
    if (lane == 0) {
      double sum = 0.0;
      for (unsigned e = 0; e < experts; ++e) sum += exp(double(logit(e)) - double(largest));
      sums[warp] = sum;
    }
    __syncwarp();
  }
  float key[kPerLane];
  for (unsigned j = 0; j < kPerLane; ++j) {
    unsigned e = lane + 32 * j;
    key[j] = -INFINITY;
    if (e >= experts) continue;
    double v = double(logit(e));
    float s = sigmoid ? float(1.0 / (1.0 + exp(-v))) : float(exp(v - double(largest)) / sums[warp]);
    scores[warp][e] = s;
    float kv = bias ? s + bias[e] : s;
    key[j] = is_nan(kv) ? -INFINITY : kv;
  }
  __syncwarp();  // lane 0 reads the scores of every lane
  unsigned taken = 0;  // bit j: expert lane + 32 j is chosen
  float total = 0.0f;
  long long* row_ids = ids + size_t(row) * k;
  float* row_weights = weights + size_t(row) * k;
  for (unsigned c = 0; c < k; ++c) {
    float best = -INFINITY;
    unsigned best_id = 0xFFFFFFFFu;
    for (unsigned j = 0; j < kPerLane; ++j) {
      unsigned e = lane + 32 * j;
      if (e >= experts || (taken >> j & 1u)) continue;
      if (best_id == 0xFFFFFFFFu || key[j] > best) best = key[j], best_id = e;
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
      float other = __shfl_xor_sync(0xffffffffu, best, offset);
      unsigned other_id = __shfl_xor_sync(0xffffffffu, best_id, offset);
      bool better = other_id != 0xFFFFFFFFu &&
                    (best_id == 0xFFFFFFFFu || other > best || (other == best && other_id < best_id));
      if (better) best = other, best_id = other_id;
    }
    if ((best_id & 31u) == lane) taken |= 1u << (best_id >> 5);
    if (lane == 0) {
      float wv = scores[warp][best_id];
      if (scale) wv = mul_rn(wv, scale[best_id]);
      row_ids[c] = (long long)best_id;
      row_weights[c] = wv;
      total = total + wv;
    }
  }
  if (lane == 0) {
    for (unsigned c = 0; c < k; ++c) {
      float wv = normalise ? row_weights[c] / total : row_weights[c];
      row_weights[c] = mul_rn(wv, routed_scale);
    }
  }
}

// ---- activations ------------------------------------------------------------------------------

// Row blockIdx.x of `size` outputs, 2048 a block and 8 a thread. Modes 0 (SwiGLU, the gate clamped
// above and the up value on both sides by `limit`) and 1 (GeGLU, GELU in its tanh form) read a row
// of 2 x size values, the gate half first, and compute act(gate) x up in double, rounded to float
// and then to bf16; mode 2 (relu squared) reads `size` values and gives bf16(r x r) with
// r = max(x, 0) in float32, and may write over its input.
__device__ void moe_activation(const bf16* input, bf16* output, unsigned size, unsigned mode, float limit) {
  bool gated = mode != 2;
  const bf16* in = input + size_t(blockIdx.x) * (gated ? 2u : 1u) * size;
  bf16* out = output + size_t(blockIdx.x) * size;
  unsigned first = blockIdx.y * 2048 + threadIdx.x * 8;
  for (unsigned i = first; i < first + 8 && i < size; ++i) {
    if (!gated) {
      float x = bf16_value(in[i]);
      float r = x > 0.0f ? x : 0.0f;
      out[i] = __float2bfloat16(r * r);
      continue;
    }
    float gf = bf16_value(in[i]), uf = bf16_value(in[size + i]);
    double g = gf, u = uf, a;
    if (mode == 0) {
      if (gf > limit) g = limit;
      if (uf > limit) u = limit;
      if (uf < -limit) u = -limit;
      a = g / (1.0 + exp(-g));
    } else {
      double cube = dmul_rn(dmul_rn(dmul_rn(0.044715, g), g), g);
      a = dmul_rn(dmul_rn(0.5, g), 1.0 + tanh(dmul_rn(0.7978845608028654, g + cube)));
    }
    out[i] = __float2bfloat16(float(a * u));
  }
}

// ---- combine ----------------------------------------------------------------------------------

// routed[r] += shared[r] x gate: with a gate, g = 1 / (1 + exp(-gate[r])) in double rounded to
// float and bf16(routed + shared x g), each float32 operation rounded; without, bf16(routed +
// shared) in float32.
__device__ void moe_combine(bf16* routed, const bf16* shared, const float* gate, unsigned width) {
  size_t row = blockIdx.x;
  float g = 1.0f;
  if (gate) g = float(1.0 / (1.0 + exp(-double(gate[row]))));
  unsigned first = blockIdx.y * 2048 + threadIdx.x * 8;
  for (unsigned i = first; i < first + 8 && i < width; ++i) {
    size_t at = row * width + i;
    float r = bf16_value(routed[at]), s = bf16_value(shared[at]);
    routed[at] = __float2bfloat16(gate ? r + mul_rn(s, g) : r + s);
  }
}

// ---- row-layout second matrix ------------------------------------------------------------------

// Where code i of a group of 32 sits in its words (the packer's row layouts).
__device__ __forceinline__ unsigned nibble_at(unsigned i) { return 16 * (i & 1) + 4 * ((i >> 1) & 3); }
__device__ __forceinline__ unsigned bit_at(unsigned i) { return 16 * (i & 1) + (i >> 1); }
__device__ __forceinline__ unsigned pair_at(unsigned i) { return ((i & 15) & 14) + 16 * (i & 1); }

__device__ __forceinline__ unsigned load_word(const unsigned char* p) {
  return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}

// Output h of neuron row `row` (`groups` groups of 32 outputs) in the row layout of `bits` bits:
// bf16(float(scale) x (code - 2^(bits - 1))).
template <unsigned Bits>
__device__ float row_weight(const unsigned char* row, const unsigned char* row_scales, unsigned groups, unsigned h) {
  unsigned j = h >> 5, i = h & 31;
  unsigned c = (load_word(row + 16 * j + 4 * (i >> 3)) >> nibble_at(i)) & 15;
  if (Bits == 5) c |= ((load_word(row + 16 * groups + 4 * j) >> bit_at(i)) & 1) << 4;
  if (Bits == 6) c |= ((load_word(row + 16 * groups + 8 * j + 4 * (i >> 4)) >> pair_at(i)) & 3) << 4;
  unsigned short sb = (unsigned short)(row_scales[2 * j] | row_scales[2 * j + 1] << 8);
  float scale = __uint_as_float(unsigned(sb) << 16);
  return bf16_value(__float2bfloat16(scale * float(int(c) - (1 << (Bits - 1)))));
}

// The split sums of split_pair_sums over the pair's expert; a pair whose id is below 0 or not
// below `experts` writes nothing.
template <unsigned Bits>
__device__ void row_pair(const bf16* act, const long long* ids, const unsigned char* data,
                         const unsigned char* scales, unsigned long long expert_bytes,
                         unsigned long long expert_scale_bytes, float* partial, unsigned experts, unsigned N,
                         unsigned H, unsigned splits) {
  long long id = ids[blockIdx.x];
  if (id < 0 || id >= (long long)experts) return;
  unsigned groups = H / 32;
  unsigned long long stride = ((4ull * Bits * groups) + 15) & ~15ull;
  const unsigned char* expert = data + (unsigned long long)id * expert_bytes;
  const unsigned char* expert_scales = scales + (unsigned long long)id * expert_scale_bytes;
  split_pair_sums(act, partial, N, H, splits, [&](unsigned n, unsigned h) {
    return row_weight<Bits>(expert + n * stride, expert_scales + size_t(n) * groups * 2, groups, h);
  });
}

// Row blockIdx.x, outputs 64 blockIdx.y .. + 63: per choice c in order whose id is 0 to
// experts - 1, the pair's split sums added in split order (from split 0's), then
// acc = fma(weight, that, acc) from 0; then the host's sum of the row when given (float32); one
// rounding to bf16.
__device__ void row_sums(const float* partial, const float* weights, const long long* ids, bf16* output,
                         unsigned experts, unsigned k, unsigned H, unsigned splits, const float* host) {
  unsigned row = blockIdx.x, h = blockIdx.y * 64 + threadIdx.x;
  if (threadIdx.x >= 64 || h >= H) return;
  float acc = weighted_pair_sums(partial, weights, ids, experts, k, H, splits, row, h, size_t(gridDim.x) * k);
  if (host) acc += host[size_t(row) * H + h];
  output[size_t(row) * H + h] = __float2bfloat16(acc);
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Input rows, their stride, router weights [experts x values], logits [rows x experts] float32,
// rows, experts, values: grid (ceil(experts / 8), ceil(rows / 8)), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_115(const bf16* x, int stride, const bf16* w, float* logits,
                                                         unsigned rows, unsigned experts, unsigned values) {
  router_product(x, stride, w, logits, rows, experts, values);
}
PELK_KERNEL(pk_115, 256)

// Logits, selection bias or null, per-expert scale or null, ids out (int64), weights out (float32),
// rows, experts, k, switches, routed scale: grid ceil(rows / 4), block 128. Three builds by the
// most experts they take.
#define PELK_TOPK(name, max_experts)                                                                        \
  extern "C" __global__ void __launch_bounds__(128)                                                         \
      name(const float* logits, const float* bias, const float* scale, long long* ids, float* weights,     \
           unsigned rows, unsigned experts, unsigned k, unsigned switches, float routed_scale) {           \
    router_topk<max_experts>(logits, bias, scale, ids, weights, rows, experts, k, switches, routed_scale); \
  }                                                                                                         \
  PELK_KERNEL(name, 128)
PELK_TOPK(pk_119, 256)
PELK_TOPK(pk_117, 512)
PELK_TOPK(pk_118, 1024)

// Input rows, output rows, size, mode, limit: grid (rows, ceil(size / 2048)), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_110(const bf16* input, bf16* output, unsigned size, unsigned mode,
                                                         float limit) {
  moe_activation(input, output, size, mode, limit);
}
PELK_KERNEL(pk_110, 256)

// Routed sum (overwritten), shared expert's output, gate values or null, width: grid
// (rows, ceil(width / 2048)), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_111(bf16* routed, const bf16* shared, const float* gate,
                                                         unsigned width) {
  moe_combine(routed, shared, gate, width);
}
PELK_KERNEL(pk_111, 256)

// Activations [P x N], routing plan (not read), ids of the pairs, stack data, stack scales, bytes
// and scale bytes of one expert, partial sums, experts, N, H, splits: grid (P, splits,
// ceil(H / 1024)), block 256. pk_112, pk_113, pk_114: 4, 5 and 6 bits.
#define PELK_ROW_PAIR(name, bits)                                                                             \
  extern "C" __global__ void __launch_bounds__(256)                                                           \
      name(const bf16* act, const int* plan, const long long* ids, const unsigned char* data,                \
           const unsigned char* scales, unsigned long long expert_bytes, unsigned long long expert_scale_bytes, \
           float* partial, unsigned experts, unsigned N, unsigned H, unsigned splits) {                      \
    (void)plan;                                                                                               \
    row_pair<bits>(act, ids, data, scales, expert_bytes, expert_scale_bytes, partial, experts, N, H, splits); \
  }                                                                                                           \
  PELK_KERNEL(name, 256)
PELK_ROW_PAIR(pk_112, 4)
PELK_ROW_PAIR(pk_113, 5)
PELK_ROW_PAIR(pk_114, 6)

// Partial sums, weights, ids, output rows [rows x H] bf16, experts, k, H, splits, host sums
// [rows x H] float32 or null: grid (rows, ceil(H / 64)), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_116(const float* partial, const float* weights,
                                                         const long long* ids, bf16* output, unsigned experts,
                                                         unsigned k, unsigned H, unsigned splits, const float* host) {
  row_sums(partial, weights, ids, output, experts, k, H, splits, host);
}
PELK_KERNEL(pk_116, 256)
