// Kernels of the packed weight forms: decoding mma and mma12 packs to bf16 rows, and the product
// of bf16 activations with a packed matrix. Each CUDA block decodes whole 64 x 16 tiles with the
// codec core of engine/packer/mma_block.h: the per-position steps spread over its threads, the
// escape resolution (serial by nature) on thread 0.
#include "common.cuh"
#include "engine/packer/mma_block.h"

namespace pelk_gpu_kernels {

namespace mma = pelk::mma;

// What a kernel knows of a pack: its three buffers and its words, already checked on the host.
struct Pack {
  const uint8_t* data;    // blocks
  const uint8_t* second;  // mma: exception buffer; mma12: exception words
  const uint32_t* third;  // mma: block table; mma12: exception bases
  uint32_t form;          // mma::kFormFull, kFormCompact, kFormOld; 12 for mma12
  uint32_t h0, h1, h2;
};

constexpr uint32_t kMma12 = 12;
// A tile whose stream does not hold its escapes decodes to this quiet NaN, so a damaged pack
// poisons what it touches instead of passing for weights.
constexpr uint16_t kDamaged = 0x7FC1;

// Tile `b` of the pack, in position order, into `vals`; every thread of the block calls it.
__device__ void decode_tile(const Pack& pack, uint64_t b, uint16_t* vals, mma::Scratch& t, uint8_t* high,
                            int* ok) {
  unsigned tid = threadIdx.x, step = blockDim.x;
  if (pack.form == kMma12) {
    const uint8_t* block = pack.data + b * mma::kMma12BlockBytes;
    uint32_t hb = pack.h0 & 0xFF;
    for (unsigned p = tid; p < mma::kBlockValues; p += step) high[p] = mma::mma12_high(block, hb, p);
    __syncthreads();
    if (tid == 0) {
      uint32_t lo = pack.third[b], hi = pack.third[b + 1];
      const uint8_t* words = pack.second;
      for (uint32_t i = lo; i < hi; ++i) mma::apply_mma12_exception(mma::load_u32(words + 4 * (uint64_t)i), high);
    }
    __syncthreads();
    for (unsigned p = tid; p < mma::kBlockValues; p += step) vals[p] = mma::mma12_value(block, high[p], p);
    __syncthreads();
    return;
  }
  bool compact = pack.form == mma::kFormCompact;
  const uint8_t* block = pack.data + b * (compact ? mma::kCompactBlockBytes : mma::kFullBlockBytes);
  if (tid == 0) {
    mma::Exponents x = mma::exponents_of(pack.h0, pack.h1, pack.h2);
    uint32_t flag = pack.form == mma::kFormOld ? 0u : 0x80000000u;  // old saves' offsets have no flag bit
    uint64_t lo = pack.third[b] & ~flag, hi = pack.third[b + 1] & ~flag;
    const uint8_t first[4] = {x.e[0], x.e[1], x.e[2], 0};
    uint32_t f = mma::level1(block, first, t.exponent, t.escapes);
    const uint8_t* stream = pack.second + lo;
    bool good = lo <= hi;
    if (good && pack.form == mma::kFormOld) {
      good = mma::resolve_escapes_old(stream, hi - lo, x, t.escapes, f, t.exponent);
    } else if (good) {
      good = mma::resolve_escapes(stream, hi - lo, x, t.escapes, f, t.cls, t.exponent);
    }
    *ok = good ? 1 : 0;
  }
  __syncthreads();
  bool good = *ok != 0;
  for (unsigned p = tid; p < mma::kBlockValues; p += step)
    vals[p] = good ? mma::compose_value(block, compact, p, t.exponent[p]) : kDamaged;
  __syncthreads();
}

// Rows row0 .. row0 + rows - 1 of a pack of K columns into `out` (rows x K, row-major). One
// CUDA block per tile; the grid covers the tile rows that hold those rows.
__device__ void unpack_rows(const Pack& pack, int64_t K, int64_t row0, int64_t rows, uint16_t* out) {
  __shared__ uint16_t vals[mma::kBlockValues];
  __shared__ mma::Scratch scratch;
  __shared__ uint8_t high[mma::kBlockValues];
  __shared__ int ok;
  uint64_t per_row = (uint64_t)K / 16;
  uint64_t tile = blockIdx.x + (uint64_t)blockIdx.y * gridDim.x;
  uint64_t tile_rows = (uint64_t)((row0 % 64 + rows + 63) / 64);
  if (tile >= tile_rows * per_row) return;  // the whole block leaves together
  uint64_t I = (uint64_t)row0 / 64 + tile / per_row, J = tile % per_row;
  decode_tile(pack, I * per_row + J, vals, scratch, high, &ok);
  for (unsigned p = threadIdx.x; p < mma::kBlockValues; p += blockDim.x) {
    int64_t r = (int64_t)(64 * I + mma::tile_row(p)) - row0;
    if (r < 0 || r >= rows) continue;
    out[(uint64_t)r * (uint64_t)K + 16 * J + mma::tile_column(p)] = vals[p];
  }
}

// y [M, O] = x [M, K] W^T (+ bias), W the packed [O, K] matrix. Block (blockIdx.x, blockIdx.y)
// makes tokens 4 blockIdx.x .. + 3 of output features 64 blockIdx.y .. + 63: thread t holds
// feature t mod 64 of token t / 64. Every output is the float32 sum over k = 0, 1, .. K - 1 of
// x[m, k] x W[o, k] (one fused multiply-add per k; the product of two bf16 values is exact in
// float32, so each step rounds once), then plus the bias in float32, then rounded to bf16 once
// (to nearest, ties to even).
constexpr unsigned kLinearThreads = 256;
constexpr unsigned kLinearTokens = kLinearThreads / 64;

__device__ void linear_tile(const Pack& pack, int64_t O, int64_t K, const uint16_t* x, int64_t M,
                            const uint16_t* bias, uint16_t* y) {
  __shared__ uint16_t vals[mma::kBlockValues];
  __shared__ uint16_t place[64 * 16];  // block position of (row, column) in a tile
  __shared__ mma::Scratch scratch;
  __shared__ uint8_t high[mma::kBlockValues];
  __shared__ int ok;
  for (unsigned p = threadIdx.x; p < mma::kBlockValues; p += blockDim.x)
    place[mma::tile_row(p) * 16 + mma::tile_column(p)] = (uint16_t)p;
  uint64_t I = blockIdx.y;
  unsigned row = threadIdx.x & 63;
  int64_t m = (int64_t)blockIdx.x * kLinearTokens + threadIdx.x / 64;
  bool mine = m < M;
  const uint16_t* xm = x + (mine ? (uint64_t)m * (uint64_t)K : 0);
  float acc = 0.0f;
  uint64_t per_row = (uint64_t)K / 16;
  __syncthreads();
  for (uint64_t J = 0; J < per_row; ++J) {
    decode_tile(pack, I * per_row + J, vals, scratch, high, &ok);
    if (mine) {
      for (unsigned c = 0; c < 16; ++c) {
        float w = __uint_as_float((uint32_t)vals[place[row * 16 + c]] << 16);
        float a = __uint_as_float((uint32_t)xm[16 * J + c] << 16);
        acc = __fmaf_rn(a, w, acc);
      }
    }
    __syncthreads();  // vals is rewritten by the next tile
  }
  if (!mine) return;
  uint64_t o = 64 * I + row;
  if (bias) acc = acc + __uint_as_float((uint32_t)bias[o] << 16);
  y[(uint64_t)m * (uint64_t)O + o] = __bfloat16_as_ushort(__float2bfloat16_rn(acc));
}

}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// mma_unpack and mma12_unpack: grid (tiles, 1) in x (and y past 65535 x 65535), block 128.
extern "C" __global__ void pelk_gpu_mma_unpack(const uint8_t* data, const uint8_t* second, const uint32_t* third,
                                               uint32_t form, uint32_t h0, uint32_t h1, uint32_t h2, int64_t K,
                                               int64_t row0, int64_t rows, uint16_t* out) {
  Pack pack{data, second, third, form, h0, h1, h2};
  unpack_rows(pack, K, row0, rows, out);
}
PELK_KERNEL(pelk_gpu_mma_unpack, 128)

// mma_linear and mma12_linear: grid (ceil(M / 4), O / 64), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_mma_linear(const uint8_t* data, const uint8_t* second, const uint32_t* third, uint32_t form,
                        uint32_t h0, uint32_t h1, uint32_t h2, int64_t O, int64_t K, const uint16_t* x, int64_t M,
                        const uint16_t* bias, uint16_t* y) {
  Pack pack{data, second, third, form, h0, h1, h2};
  linear_tile(pack, O, K, x, M, bias, y);
}
PELK_KERNEL(pelk_gpu_mma_linear, 256)
