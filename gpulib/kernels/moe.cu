// Kernels of the expert products over one packed stack of E experts (a pack of [E x O, K], mma,
// mma12 or a block layout): the routing plan, and the products of routed tokens with their experts
// (gpulib/FORMATS.md, section 3.1).
#include "mma_tile.cuh"

namespace pelk_gpu_kernels {

// The plan of n routes (pairs): [0] n, [1] the routed pairs (ids naming an expert), [2 + e] the
// pairs of expert e, [2 + E + e] where they start in the order, [2 + 2E + i] the i-th pair in
// expert order (expert 0's pairs ascending, then expert 1's, ..., then the pairs of no expert).
// One thread: the order is then the same on every run.
__device__ void make_plan(const int64_t* ids, int64_t n, int64_t E, int32_t* plan) {
  if (threadIdx.x != 0) return;
  int32_t* count = plan + 2;
  int32_t* start = plan + 2 + E;
  int32_t* order = plan + 2 + 2 * E;
  for (int64_t e = 0; e < E; ++e) count[e] = 0;
  for (int64_t i = 0; i < n; ++i)
    if (ids[i] >= 0 && ids[i] < E) ++count[ids[i]];
  int32_t routed = 0;
  for (int64_t e = 0; e < E; ++e) {
    start[e] = routed;
    routed += count[e];
    count[e] = 0;  // a cursor while the order is filled; the count again after
  }
  int32_t tail = routed;
  for (int64_t i = 0; i < n; ++i) {
    int64_t e = ids[i];
    if (e >= 0 && e < E) {
      order[start[e] + count[e]++] = (int32_t)i;
    } else {
      order[tail++] = (int32_t)i;
    }
  }
  plan[0] = (int32_t)n;
  plan[1] = routed;
}

struct Experts {
  Pack pack;
  int64_t E, O, K;  // O rows an expert
  int32_t act;      // 0 none, 1 SiLU, 2 GELU (tanh form) of the first half times the second
  const uint16_t* bias;  // [E, O] or null
  __device__ int64_t out_columns() const { return act ? O / 2 : O; }
};

__device__ __forceinline__ float bf16_value(uint16_t bits) { return __uint_as_float((uint32_t)bits << 16); }

// For thread (slot, row) = (t / 64, t mod 64) of the block: the float32 sums over k in order of
// x[k] x W[o, k] for o = 64 I + row of expert e (the gate row) and, with an activation, o + O / 2
// (its up row). A null `xrow` takes part in the decode only. Every thread of the block calls it
// with the same e and I.
__device__ void expert_sums(const Experts& ex, int64_t e, uint64_t I, const uint16_t* xrow, float* gate, float* up) {
  __shared__ uint16_t vals[mma::kBlockValues];
  __shared__ uint16_t place[64 * 16];
  __shared__ mma::Scratch scratch;
  __shared__ uint8_t high[mma::kBlockValues];
  __shared__ int ok;
  for (unsigned p = threadIdx.x; p < mma::kBlockValues; p += blockDim.x)
    place[mma::tile_row(p) * 16 + mma::tile_column(p)] = (uint16_t)p;
  __syncthreads();
  unsigned row = threadIdx.x & 63;
  uint64_t per_row = (uint64_t)ex.K / 16;
  uint64_t gate_tile = (uint64_t)e * (uint64_t)(ex.O / 64) + I;
  uint64_t up_tile = gate_tile + (uint64_t)(ex.O / 128);
  float g = 0.0f, u = 0.0f;
  for (uint64_t J = 0; J < per_row; ++J) {
    for (int half = 0; half < (ex.act ? 2 : 1); ++half) {
      decode_tile(ex.pack, (half ? up_tile : gate_tile) * per_row + J, vals, scratch, high, &ok);
      if (xrow) {
        float s = half ? u : g;
        for (unsigned c = 0; c < 16; ++c) s = __fmaf_rn(bf16_value(xrow[16 * J + c]), bf16_value(vals[place[row * 16 + c]]), s);
        (half ? u : g) = s;
      }
      __syncthreads();  // vals is rewritten by the next tile
    }
  }
  *gate = g;
  *up = u;
}

// The value of output column o (of out_columns) of expert e from its sums.
__device__ float finish(const Experts& ex, int64_t e, uint64_t o, float g, float u) {
  if (ex.bias) {
    g = g + bf16_value(ex.bias[(uint64_t)e * (uint64_t)ex.O + o]);
    if (ex.act) u = u + bf16_value(ex.bias[(uint64_t)e * (uint64_t)ex.O + o + (uint64_t)(ex.O / 2)]);
  }
  if (ex.act == 1) return g / (1.0f + expf(-g)) * u;
  if (ex.act == 2) return 0.5f * g * (1.0f + tanhf(0.7978845608f * (g + 0.044715f * g * g * g))) * u;
  return g;
}

__device__ __forceinline__ uint16_t to_bf16(float v) { return __bfloat16_as_ushort(__float2bfloat16_rn(v)); }

// One row per pair: y[pair] = the pair's expert applied to its input row. Block (e, I) takes
// output columns 64 I .. + 63 of the pairs of expert e, four pairs at a time; the blocks of
// expert 0 also write the zero rows of pairs of no expert.
__device__ void pair_rows(const Experts& ex, const uint16_t* x, int64_t T, int64_t k, bool gather,
                          const int32_t* plan, uint16_t* y) {
  int64_t e = blockIdx.x;
  uint64_t I = blockIdx.y;
  unsigned slot = threadIdx.x / 64, slots = blockDim.x / 64, row = threadIdx.x & 63;
  int64_t n = plan[0], routed = plan[1], count = plan[2 + e], start = plan[2 + ex.E + e];
  const int32_t* order = plan + 2 + 2 * ex.E;
  int64_t pairs = T * k, columns = ex.out_columns();
  uint64_t o = 64 * I + row;
  for (int64_t base = 0; base < count; base += slots) {
    int64_t pair = base + slot < count ? order[start + base + slot] : -1;
    if (pair >= pairs) pair = -1;  // a plan made of more routes than this product has
    const uint16_t* xrow = pair < 0 ? nullptr : x + (uint64_t)(gather ? pair / k : pair) * (uint64_t)ex.K;
    float g, u;
    expert_sums(ex, e, I, xrow, &g, &u);
    if (pair >= 0) y[(uint64_t)pair * (uint64_t)columns + o] = to_bf16(finish(ex, e, o, g, u));
  }
  if (e != 0) return;
  for (int64_t i = routed + slot; i < n; i += slots) {
    int64_t pair = order[i];
    if (pair >= 0 && pair < pairs) y[(uint64_t)pair * (uint64_t)columns + o] = 0;
  }
}

// One row per token: y[t] = the sum over its choices c = 0 .. k - 1, in that order, of the
// routing weight times the choice's expert row (one fused multiply-add each). Choices of no
// expert add nothing. With `sums` (T x columns float32, token-major) the sum starts from the
// token's running sum and is stored back, so a step split into calls over groups of experts adds
// up as one call would. Block (t, I) takes output columns 64 I .. + 63 of token t.
__device__ void token_rows(const Experts& ex, const uint16_t* x, int64_t k, bool gather, const void* w, bool w_f32,
                           const int64_t* ids, float* sums, uint16_t* y) {
  int64_t t = blockIdx.x;
  uint64_t I = blockIdx.y;
  unsigned row = threadIdx.x & 63;
  uint64_t o = 64 * I + row;
  uint64_t at = (uint64_t)t * (uint64_t)ex.out_columns() + o;
  float acc = sums ? sums[at] : 0.0f;
  for (int64_t c = 0; c < k; ++c) {
    int64_t pair = t * k + c, e = ids[pair];
    if (e < 0 || e >= ex.E) continue;  // the same for the whole block
    const uint16_t* xrow = x + (uint64_t)(gather ? t : pair) * (uint64_t)ex.K;
    float g, u;
    expert_sums(ex, e, I, xrow, &g, &u);
    float weight = w_f32 ? static_cast<const float*>(w)[pair] : bf16_value(static_cast<const uint16_t*>(w)[pair]);
    acc = __fmaf_rn(weight, finish(ex, e, o, g, u), acc);
  }
  if (sums) sums[at] = acc;
  y[at] = to_bf16(acc);
}

}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// moe_way: grid 1, block 32.
extern "C" __global__ void pelk_gpu_moe_way(const int64_t* ids, int64_t n, int64_t E, int32_t* plan) {
  make_plan(ids, n, E, plan);
}
PELK_KERNEL(pelk_gpu_moe_way, 32)

// mma_moe and mma12_moe without routing weights: grid (E, out columns / 64), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_moe_pairs(const uint8_t* data, const uint8_t* second, const uint32_t* third, uint32_t form, uint32_t h0,
                       uint32_t h1, uint32_t h2, int64_t E, int64_t O, int64_t K, int32_t act, const uint16_t* bias,
                       const uint16_t* x, int64_t T, int64_t k, int32_t gather, const int32_t* plan, uint16_t* y) {
  Experts ex{{data, second, third, form, h0, h1, h2}, E, O, K, act, bias};
  pair_rows(ex, x, T, k, gather != 0, plan, y);
}
PELK_KERNEL(pelk_gpu_moe_pairs, 256)

// mma_moe and mma12_moe with routing weights: grid (T, out columns / 64), block 64.
extern "C" __global__ void __launch_bounds__(64)
    pelk_gpu_moe_tokens(const uint8_t* data, const uint8_t* second, const uint32_t* third, uint32_t form, uint32_t h0,
                        uint32_t h1, uint32_t h2, int64_t E, int64_t O, int64_t K, int32_t act, const uint16_t* bias,
                        const uint16_t* x, int64_t k, int32_t gather, const void* w, int32_t w_f32,
                        const int64_t* ids, float* sums, uint16_t* y) {
  Experts ex{{data, second, third, form, h0, h1, h2}, E, O, K, act, bias};
  token_rows(ex, x, k, gather != 0, w, w_f32 != 0, ids, sums, y);
}
PELK_KERNEL(pelk_gpu_moe_tokens, 64)
