// The Zurezuzizud experts kernels: the rotation of the latent input rows, the slot of each pair's
// expert in a bit group, the two products of a group's experts from their code and side blocks,
// and the reduce of the pairs' partial sums with the inverse rotation.
//
// The rotation of a row of H values (H a power of two, 128 to 1024) with the layer's signs s is
// x' = (1 / sqrt H) M_H (s . x), with M_1 = [1] and M_2m = [[M_m, M_m], [M_m, -M_m]]; its inverse
// is y = s . ((1 / sqrt H) M_H y'). M_H runs as log2 H butterfly stages, stage j pairing the values
// i and i + 2^j (i with bit j clear) into (a + b, a - b) in float32; the scale is one float32
// product after the last stage.
//
// An expert matrix is N neuron rows of H values, both the up matrix and the (transposed) down
// matrix: row n holds H codes of `Bits` bits (2 bits: four a byte from the low bits; 3 bits: eight
// in each 3 bytes, little-endian), one bf16 scale per 32 values and a table of 2^Bits bf16 values;
// weight (n, h) is bf16(scale x table[code]).
#include "common.cuh"
#include "pair_sums.cuh"

namespace pelk_kernels {

namespace hb {

__device__ __forceinline__ float bf16_at(const unsigned char* p, size_t i) {
  unsigned short b = (unsigned short)(p[2 * i] | p[2 * i + 1] << 8);
  return __uint_as_float(unsigned(b) << 16);
}

template <unsigned Bits>
__device__ __forceinline__ unsigned code_at(const unsigned char* row, unsigned h) {
  if (Bits == 2) return (row[h >> 2] >> (2 * (h & 3))) & 3u;
  const unsigned char* g = row + 3 * (h >> 3);
  unsigned v = unsigned(g[0]) | unsigned(g[1]) << 8 | unsigned(g[2]) << 16;
  return (v >> (3 * (h & 7))) & 7u;
}

// Weight (n, h) of a matrix of H values a row.
template <unsigned Bits>
__device__ __forceinline__ float weight(const unsigned char* codes, const unsigned char* scales,
                                        const unsigned char* table, unsigned H, unsigned n, unsigned h) {
  unsigned code = code_at<Bits>(codes + size_t(n) * (H * Bits / 8), h);
  float scale = bf16_at(scales, size_t(n) * (H / 32) + h / 32);
  float entry = bf16_at(table, (size_t(n) << Bits) + code);
  return __bfloat162float(__float2bfloat16(scale * entry));
}

// M_H over the block's values in shared memory, four a thread; every thread has stored its values.
__device__ void butterflies(float* v, unsigned H) {
  __syncthreads();
  for (unsigned len = 1; len < H; len <<= 1) {
    for (unsigned q = 0; q < 2; ++q) {
      unsigned b = threadIdx.x * 2 + q;  // butterfly b of H / 2
      unsigned i = (b / len) * 2 * len + (b % len);
      float a = v[i], c = v[i + len];
      v[i] = a + c;
      v[i + len] = a - c;
    }
    __syncthreads();
  }
}

// Row blockIdx.x of H = 4 x blockDim.x values: out = (1 / sqrt H) M_H (s . in).
__device__ void rotate_rows(const bf16* input, unsigned stride, const signed char* signs, float* out,
                            unsigned out_stride, float scale) {
  __shared__ float v[1024];
  unsigned H = blockDim.x * 4, row = blockIdx.x;
  for (unsigned q = 0; q < 4; ++q) {
    unsigned i = threadIdx.x * 4 + q;
    float x = __bfloat162float(input[size_t(row) * stride + i]);
    v[i] = signs[i] < 0 ? -x : x;
  }
  butterflies(v, H);
  for (unsigned q = 0; q < 4; ++q) {
    unsigned i = threadIdx.x * 4 + q;
    out[size_t(row) * out_stride + i] = v[i] * scale;
  }
}

// out[p] = the slot of pair p's expert when that expert is of group g, else -1 (also for an id
// outside 0 .. E - 1).
__device__ void group_slots(const long long* ids, const unsigned char* group_of, const unsigned char* slot_of,
                            unsigned g, long long* out, unsigned pairs, unsigned experts) {
  unsigned p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= pairs) return;
  long long id = ids[p];
  long long slot = -1;
  if (id >= 0 && id < (long long)experts && group_of[id] == g)
    slot = (long long)(unsigned(slot_of[2 * id]) | unsigned(slot_of[2 * id + 1]) << 8);
  out[p] = slot;
}

// Pair blockIdx.x, neurons 64 blockIdx.y .. + 63, four threads a neuron: thread q of a neuron sums
// the q-th quarter of the H values in ascending order (one fused multiply-add a value, from 0) of
// weight times the pair's rotated input; u = ((q0 + q1) + q2) + q3; the activation is
// bf16(r x r) with r = max(u, 0). A pair whose id is below 0 or not below `experts` writes
// nothing.
template <unsigned Bits>
__device__ void first_product(const float* x, const long long* ids, const unsigned char* code,
                              const unsigned char* side, const unsigned char* table, unsigned long long code_bytes,
                              unsigned long long side_bytes, unsigned long long table_bytes, bf16* first,
                              unsigned experts, unsigned N, unsigned H, unsigned k) {
  __shared__ float quarters[256];
  unsigned pair = blockIdx.x, n = blockIdx.y * 64 + (threadIdx.x >> 2), quarter = threadIdx.x & 3;
  long long id = ids[pair];
  bool live = id >= 0 && id < (long long)experts;
  float acc = 0.0f;
  if (live && n < N) {
    const unsigned char* codes = code + (unsigned long long)id * code_bytes;
    const unsigned char* scales = side + (unsigned long long)id * side_bytes;
    const unsigned char* entries = table + (unsigned long long)id * table_bytes;
    const float* row = x + size_t(pair / k) * H;
    unsigned span = H / 4;
    for (unsigned h = quarter * span; h < (quarter + 1) * span; ++h)
      acc = fmaf(weight<Bits>(codes, scales, entries, H, n, h), row[h], acc);
  }
  quarters[threadIdx.x] = acc;
  __syncthreads();
  if (!live || quarter != 0 || n >= N) return;
  const float* q = quarters + threadIdx.x;
  float u = ((q[0] + q[1]) + q[2]) + q[3];
  float r = u > 0.0f ? u : 0.0f;
  first[size_t(pair) * N + n] = __float2bfloat16(r * r);
}

// The split sums of split_pair_sums over the pair's expert; a pair whose id is below 0 or not
// below `experts` writes nothing.
template <unsigned Bits>
__device__ void second_product(const bf16* act, const long long* ids, const unsigned char* code,
                               const unsigned char* scales, const unsigned char* table,
                               unsigned long long code_bytes, unsigned long long side_bytes,
                               unsigned long long table_bytes, float* partial, unsigned experts, unsigned N,
                               unsigned H, unsigned splits) {
  long long id = ids[blockIdx.x];
  if (id < 0 || id >= (long long)experts) return;
  const unsigned char* codes = code + (unsigned long long)id * code_bytes;
  const unsigned char* expert_scales = scales + (unsigned long long)id * side_bytes;
  const unsigned char* entries = table + (unsigned long long)id * table_bytes;
  split_pair_sums(act, partial, N, H, splits,
                  [&](unsigned n, unsigned h) { return weight<Bits>(codes, expert_scales, entries, H, n, h); });
}

// Row blockIdx.x of H = 4 x blockDim.x values: per choice c in order whose id is 0 to E - 1, the
// pair's split sums added in split order (from split 0's), then acc = fma(weight, that, acc) from
// 0; plus the host's sum of the row when given (float32); then the inverse rotation and one
// rounding to bf16.
__device__ void reduce_rows(const float* partial, const float* weights, const long long* ids,
                            const signed char* signs, bf16* output, const float* host, unsigned experts, unsigned k,
                            unsigned splits, float scale) {
  __shared__ float v[1024];
  unsigned H = blockDim.x * 4, row = blockIdx.x;
  size_t pairs = size_t(gridDim.x) * k;
  for (unsigned q = 0; q < 4; ++q) {
    unsigned h = threadIdx.x * 4 + q;
    float acc = weighted_pair_sums(partial, weights, ids, experts, k, H, splits, row, h, pairs);
    if (host) acc += host[size_t(row) * H + h];
    v[h] = acc;
  }
  butterflies(v, H);
  for (unsigned q = 0; q < 4; ++q) {
    unsigned h = threadIdx.x * 4 + q;
    float y = v[h] * scale;
    output[size_t(row) * H + h] = __float2bfloat16(signs[h] < 0 ? -y : y);
  }
}

}  // namespace hb

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Input rows bf16, their stride, signs, rotated rows float32, their stride, 1 / sqrt H:
// grid (rows), block (H / 4).
extern "C" __global__ void __launch_bounds__(256) pk_101(const bf16* input, int stride, const signed char* signs,
                                                         float* out, int out_stride, float scale) {
  hb::rotate_rows(input, unsigned(stride), signs, out, unsigned(out_stride), scale);
}
PELK_KERNEL(pk_101, 256)

// Ids, group of each expert, slot of each expert (u16), group, slots out, pairs, experts:
// grid ceil(P / 256), block 256.
extern "C" __global__ void __launch_bounds__(256) pk_100(const long long* ids, const unsigned char* group_of,
                                                         const unsigned char* slot_of, unsigned g, long long* out,
                                                         unsigned pairs, unsigned experts) {
  hb::group_slots(ids, group_of, slot_of, g, out, pairs, experts);
}
PELK_KERNEL(pk_100, 256)

// Rotated input [tokens x H] float32, routing plan (not read), ids, code blocks, side blocks (the
// up scales), the up table, code block bytes, side block bytes, side block bytes again (the
// table's stride), first products [P x N] bf16, experts, N, H, k: grid (P, ceil(N / 64)), block
// 256. pk_103: 2 bits, pk_104: 3 bits.
#define PELK_HB_FIRST(name, bits)                                                                            \
  extern "C" __global__ void __launch_bounds__(256)                                                          \
      name(const float* x, const int* plan, const long long* ids, const unsigned char* code,                \
           const unsigned char* side, const unsigned char* table, unsigned long long code_bytes,            \
           unsigned long long side_bytes, unsigned long long table_bytes, bf16* first, unsigned experts,    \
           unsigned N, unsigned H, unsigned k) {                                                             \
    (void)plan;                                                                                              \
    hb::first_product<bits>(x, ids, code, side, table, code_bytes, side_bytes, table_bytes, first, experts, \
                            N, H, k);                                                                        \
  }                                                                                                          \
  PELK_KERNEL(name, 256)
PELK_HB_FIRST(pk_103, 2)
PELK_HB_FIRST(pk_104, 3)

// First products [P x N] bf16, routing plan (not read), ids, the down codes, the down scales, the
// down table, code block bytes, side block bytes, side block bytes again, partial sums, experts,
// N, H, splits: grid (P, splits, ceil(H / 1024)), block 256. pk_98: 2 bits, pk_99: 3 bits.
#define PELK_HB_SECOND(name, bits)                                                                          \
  extern "C" __global__ void __launch_bounds__(256)                                                         \
      name(const bf16* act, const int* plan, const long long* ids, const unsigned char* code,              \
           const unsigned char* scales, const unsigned char* table, unsigned long long code_bytes,         \
           unsigned long long side_bytes, unsigned long long table_bytes, float* partial, unsigned experts, \
           unsigned N, unsigned H, unsigned splits) {                                                       \
    (void)plan;                                                                                             \
    hb::second_product<bits>(act, ids, code, scales, table, code_bytes, side_bytes, table_bytes, partial,  \
                             experts, N, H, splits);                                                        \
  }                                                                                                         \
  PELK_KERNEL(name, 256)
PELK_HB_SECOND(pk_98, 2)
PELK_HB_SECOND(pk_99, 3)

// Partial sums, weights, ids, signs, output rows [rows x H] bf16, host sums [rows x H] float32 or
// null, experts, k, H, splits, 1 / sqrt H: grid (rows), block (H / 4).
extern "C" __global__ void __launch_bounds__(256) pk_102(const float* partial, const float* weights,
                                                         const long long* ids, const signed char* signs, bf16* output,
                                                         const float* host, unsigned experts, unsigned k, unsigned H,
                                                         unsigned splits, float scale) {
  (void)H;
  hb::reduce_rows(partial, weights, ids, signs, output, host, experts, k, splits, scale);
}
PELK_KERNEL(pk_102, 256)
