// Kernels of the packed weight forms: decoding mma and mma12 packs to bf16 rows, and the product
// of bf16 activations with a packed matrix. Each CUDA block decodes whole 64 x 16 tiles with the
// codec core of engine/packer/mma_block.h: the per-position steps spread over its threads, the
// escape resolution (serial by nature) on thread 0.
#include "mma_tile.cuh"

namespace pelk_gpu_kernels {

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

// y [M, O] = x [M, K] W^T (+ bias), W the packed [O, K] matrix. A block of 64 g threads (g = 1 ..
// 4, fewer for few tokens) makes tokens 4 g blockIdx.x .. + 4 g - 1 of output features
// 64 blockIdx.y .. + 63: thread t holds feature t mod 64 of tokens t / 64 + g j (j = 0 .. 3), so
// that a tile decoded serves 4 g tokens. Every output is the float32 sum over k = 0, 1, .. K - 1
// of x[m, k] x W[o, k] (one fused multiply-add per k; the product of two bf16 values is exact in
// float32, so each step rounds once), then plus the bias in float32, then rounded to bf16 once
// (to nearest, ties to even).
constexpr unsigned kLinearPerThread = 4;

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
  unsigned groups = blockDim.x / 64;
  int64_t first = (int64_t)blockIdx.x * groups * kLinearPerThread + threadIdx.x / 64;
  unsigned mine = 0;  // how many of this thread's tokens lie below M
  const uint16_t* xm[kLinearPerThread];
  float acc[kLinearPerThread];
  for (unsigned j = 0; j < kLinearPerThread; ++j) {
    int64_t m = first + (int64_t)(j * groups);
    if (m < M) mine = j + 1;
    xm[j] = x + (m < M ? (uint64_t)m * (uint64_t)K : 0);
    acc[j] = 0.0f;
  }
  uint64_t per_row = (uint64_t)K / 16;
  __syncthreads();
  for (uint64_t J = 0; J < per_row; ++J) {
    decode_tile(pack, I * per_row + J, vals, scratch, high, &ok);
    for (unsigned c = 0; c < 16; ++c) {
      float w = __uint_as_float((uint32_t)vals[place[row * 16 + c]] << 16);
      for (unsigned j = 0; j < mine; ++j) {
        float a = __uint_as_float((uint32_t)xm[j][16 * J + c] << 16);
        acc[j] = __fmaf_rn(a, w, acc[j]);
      }
    }
    __syncthreads();  // vals is rewritten by the next tile
  }
  uint64_t o = 64 * I + row;
  float b = bias ? __uint_as_float((uint32_t)bias[o] << 16) : 0.0f;
  for (unsigned j = 0; j < mine; ++j) {
    int64_t m = first + (int64_t)(j * groups);
    float v = bias ? acc[j] + b : acc[j];
    y[(uint64_t)m * (uint64_t)O + o] = __bfloat16_as_ushort(__float2bfloat16_rn(v));
  }
}

// Rows of a pack by id (an embedding table of `rows` rows): block (i, J) writes columns
// 16 J .. + 15 of out row i from pack row ids[i]; an id outside the table gives a zero row.
__device__ void rows_by_id(const Pack& pack, int64_t K, int64_t rows, const int64_t* ids, uint16_t* out) {
  __shared__ uint16_t vals[mma::kBlockValues];
  __shared__ mma::Scratch scratch;
  __shared__ uint8_t high[mma::kBlockValues];
  __shared__ int ok;
  uint64_t i = blockIdx.x, J = blockIdx.y, per_row = (uint64_t)K / 16;
  int64_t id = ids[i];
  uint16_t* dst = out + i * (uint64_t)K + 16 * J;
  if (id < 0 || id >= rows) {
    if (threadIdx.x < 16) dst[threadIdx.x] = 0;
    return;  // the whole block leaves together
  }
  decode_tile(pack, (uint64_t)id / 64 * per_row + J, vals, scratch, high, &ok);
  uint32_t r = (uint32_t)(id % 64);
  for (unsigned p = threadIdx.x; p < mma::kBlockValues; p += blockDim.x)
    if (mma::tile_row(p) == r) dst[mma::tile_column(p)] = vals[p];
}

// The experts of a stack ([E x O, K]) that the routing plan uses, into out [E x O, K]; the rows
// of unused experts are left as they are. One block per tile.
__device__ void used_experts(const Pack& pack, int64_t E, int64_t O, int64_t K, const int32_t* plan, uint16_t* out) {
  __shared__ uint16_t vals[mma::kBlockValues];
  __shared__ mma::Scratch scratch;
  __shared__ uint8_t high[mma::kBlockValues];
  __shared__ int ok;
  uint64_t per_row = (uint64_t)K / 16, tile = blockIdx.x + (uint64_t)blockIdx.y * gridDim.x;
  uint64_t tile_rows = (uint64_t)(E * O / 64);
  if (tile >= tile_rows * per_row) return;
  uint64_t I = tile / per_row, J = tile % per_row;
  int64_t e = (int64_t)(I / (uint64_t)(O / 64));
  if (plan[2 + e] == 0) return;  // the same for the whole block
  decode_tile(pack, tile, vals, scratch, high, &ok);
  for (unsigned p = threadIdx.x; p < mma::kBlockValues; p += blockDim.x)
    out[(64 * I + mma::tile_row(p)) * (uint64_t)K + 16 * J + mma::tile_column(p)] = vals[p];
}

}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// mma_rows and mma12_rows: grid (n, K / 16), block 128.
extern "C" __global__ void pelk_gpu_mma_rows(const uint8_t* data, const uint8_t* second, const uint32_t* third,
                                             uint32_t form, uint32_t h0, uint32_t h1, uint32_t h2, int64_t K,
                                             int64_t rows, const int64_t* ids, uint16_t* out) {
  Pack pack{data, second, third, form, h0, h1, h2};
  rows_by_id(pack, K, rows, ids, out);
}
PELK_KERNEL(pelk_gpu_mma_rows, 128)

// mma_moe_unpack and mma12_moe_unpack: grid (tiles), block 128.
extern "C" __global__ void pelk_gpu_mma_experts(const uint8_t* data, const uint8_t* second, const uint32_t* third,
                                                uint32_t form, uint32_t h0, uint32_t h1, uint32_t h2, int64_t E,
                                                int64_t O, int64_t K, const int32_t* plan, uint16_t* out) {
  Pack pack{data, second, third, form, h0, h1, h2};
  used_experts(pack, E, O, K, plan, out);
}
PELK_KERNEL(pelk_gpu_mma_experts, 128)

// mma_unpack and mma12_unpack: grid (tiles, 1) in x (and y past 65535 x 65535), block 128.
extern "C" __global__ void pelk_gpu_mma_unpack(const uint8_t* data, const uint8_t* second, const uint32_t* third,
                                               uint32_t form, uint32_t h0, uint32_t h1, uint32_t h2, int64_t K,
                                               int64_t row0, int64_t rows, uint16_t* out) {
  Pack pack{data, second, third, form, h0, h1, h2};
  unpack_rows(pack, K, row0, rows, out);
}
PELK_KERNEL(pelk_gpu_mma_unpack, 128)

// mma_linear and mma12_linear: grid (ceil(M / 4 g), O / 64), block 64 g (api.cpp's linear).
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_mma_linear(const uint8_t* data, const uint8_t* second, const uint32_t* third, uint32_t form,
                        uint32_t h0, uint32_t h1, uint32_t h2, int64_t O, int64_t K, const uint16_t* x, int64_t M,
                        const uint16_t* bias, uint16_t* y) {
  Pack pack{data, second, third, form, h0, h1, h2};
  linear_tile(pack, O, K, x, M, bias, y);
}
PELK_KERNEL(pelk_gpu_mma_linear, 256)
