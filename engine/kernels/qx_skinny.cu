// The skinny products of the qwen4x engine: y = x W^T for 1 to 8 rows of x over a matrix in the
// block layouts i4 (pk_193), i5 (pk_194) and i6 (pk_195). One block of 256 threads makes the 64
// outputs of one 64-row band of W for every row of x.
//
// Decode: exactly the packer's and the GPU library's (engine/packer/lossy_block.h): the band's
// 64 x 16 tiles follow each other along the columns (512, 640 or 768 bytes a tile), lane l, index
// i of a tile is row (l >> 2) + 8 (i >> 2), column 2 (l & 3) + (i & 1) + 8 ((i >> 1) & 1); the
// scales are 128 bytes (64 bf16) per band and group of 32 columns; a weight is
// bf16(float32(scale) x (code - offset)) with offsets 8, 16, 32.
//
// Order of sums: each (x row j, output row r) is summed by one thread in f32 over the columns in
// ascending order, one fused multiply-add a column (bf16 weight times bf16 x, both widened
// exactly), and rounded to bf16 once (nearest, ties to even). A float64 reference differs from it
// only by the f32 rounding of that running sum.
//
// Arguments: (data, blocks, x [n x columns] bf16, y [n x rows] bf16, rows, columns, n). `rows` is
// the whole matrix's row count and the stride of y: the launcher of a range of bands passes data,
// blocks and y already moved to the first band.
#include "../packer/lossy_block.h"
#include "common.cuh"

namespace pelk_kernels {

namespace skinny {

constexpr unsigned kBand = 64;
constexpr unsigned kGroup = 32;  // columns decoded at a time: two tiles, one chunk of scales
constexpr unsigned kMaxRows = 8;

__device__ __forceinline__ float widen_bf16(unsigned short b) { return __uint_as_float(unsigned(b) << 16); }

// The band's 64 x 32 weights of one group of columns into `w` (row-major, row stride 33), each
// thread decoding 8 codes of one lane of one of the two tiles.
__device__ __forceinline__ void decode_group(unsigned form, const unsigned char* band, const unsigned char* chunk,
                                             unsigned group, float (*w)[kGroup + 1]) {
  const pelk::lossy::BlockForm f = pelk::lossy::block_form(form);
  const unsigned t = threadIdx.x, tile = t >> 7, lane = (t >> 2) & 31, first = 8 * (t & 3);
  const unsigned char* at = band + size_t(2 * group + tile) * f.tile_bytes;
  const pelk::lossy::LaneWords words = pelk::lossy::lane_words(form, at, lane);
  for (unsigned i = first; i < first + 8; ++i) {
    const unsigned code = pelk::lossy::lane_code(form, words, i);
    const float scale = pelk::lossy::scale_value(form, pelk::lossy::lane_scale(chunk, lane, i), 0);
    w[pelk::lossy::lane_row(lane, i)][16 * tile + pelk::lossy::lane_column(lane, i)] =
        widen_bf16(pelk::lossy::weight(scale, code, f.offset));
  }
}

__device__ void skinny_product(unsigned form, const unsigned char* data, const unsigned char* blocks, const bf16* x,
                               bf16* y, unsigned rows, unsigned columns, unsigned n) {
  __shared__ float w[kBand][kGroup + 1];
  const unsigned band = blockIdx.x, groups = columns / kGroup;
  const unsigned tile_bytes = pelk::lossy::block_form(form).tile_bytes;
  const unsigned char* band_data = data + size_t(band) * (columns / 16) * tile_bytes;
  const unsigned char* band_scales = blocks + size_t(band) * groups * pelk::lossy::kScaleChunkBytes;
  const unsigned r = threadIdx.x & (kBand - 1), j0 = threadIdx.x >> 6;  // x rows j0 and j0 + 4
  const unsigned short* xs = reinterpret_cast<const unsigned short*>(x);
  float sum[2] = {0.0f, 0.0f};
  for (unsigned g = 0; g < groups; ++g) {
    decode_group(form, band_data, band_scales + size_t(g) * pelk::lossy::kScaleChunkBytes, g, w);
    __syncthreads();
    for (unsigned h = 0; h < 2; ++h) {
      const unsigned j = j0 + 4 * h;
      if (j >= n) continue;
      const unsigned short* xr = xs + size_t(j) * columns + size_t(g) * kGroup;
      for (unsigned c = 0; c < kGroup; ++c) sum[h] = fmaf(w[r][c], widen_bf16(xr[c]), sum[h]);
    }
    __syncthreads();  // the next group overwrites w
  }
  unsigned short* ys = reinterpret_cast<unsigned short*>(y);
  for (unsigned h = 0; h < 2; ++h) {
    const unsigned j = j0 + 4 * h;
    if (j < n) ys[size_t(j) * rows + size_t(band) * kBand + r] = pelk::lossy::round_bf16(sum[h]);
  }
}

}  // namespace skinny

}  // namespace pelk_kernels

using namespace pelk_kernels;

#define PELK_SKINNY_KERNEL(name, form)                                                                                 \
  extern "C" __global__ void __launch_bounds__(256) name(const void* data, const void* blocks, const bf16* x, bf16* y, \
                                                         unsigned rows, unsigned columns, unsigned n) {                \
    skinny::skinny_product(form, static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(blocks),   \
                           x, y, rows, columns, n < skinny::kMaxRows ? n : skinny::kMaxRows);                          \
  }                                                                                                                    \
  PELK_KERNEL(name, 256)

PELK_SKINNY_KERNEL(pk_193, pelk::lossy::kFormI4)
PELK_SKINNY_KERNEL(pk_194, pelk::lossy::kFormI5)
PELK_SKINNY_KERNEL(pk_195, pelk::lossy::kFormI6)
