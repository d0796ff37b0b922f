// What the packed-weight kernels share: the pack as a kernel sees it and the decode of one tile
// by a whole CUDA block, on the codec core of engine/packer/mma_block.h (the lossless forms) and
// engine/packer/lossy_block.h (the block layouts).
#pragma once

#include "common.cuh"
#include "engine/packer/lossy_block.h"
#include "engine/packer/mma_block.h"

namespace pelk_gpu_kernels {

namespace mma = pelk::mma;
namespace lossy = pelk::lossy;

// What a kernel knows of a pack: its three buffers and its words, already checked on the host.
struct Pack {
  const uint8_t* data;    // blocks
  const uint8_t* second;  // mma: exception buffer; mma12: exception words; block layouts: scales
  const uint32_t* third;  // mma: block table; mma12: exception bases; block layouts: not read
  uint32_t form;          // mma::kFormFull, kFormCompact, kFormOld; 12 for mma12; the block forms
  uint32_t h0, h1, h2;
};

constexpr uint32_t kMma12 = 12;
// A tile whose stream does not hold its escapes decodes to this quiet NaN, so a damaged pack
// poisons what it touches instead of passing for weights.
constexpr uint16_t kDamaged = 0x7FC1;

// Tile `b` of the pack, in position order, into `vals`; every thread of the block calls it.
__device__ inline void decode_tile(const Pack& pack, uint64_t b, uint16_t* vals, mma::Scratch& t, uint8_t* high,
                            int* ok) {
  unsigned tid = threadIdx.x, step = blockDim.x;
  if (lossy::is_block_form(pack.form)) {
    lossy::BlockForm f = lossy::block_form(pack.form);
    const uint8_t* tile = pack.data + b * f.tile_bytes;
    // A group of 32 columns spans two neighbouring tiles of a row, so tile b's scales are chunk b / 2.
    const uint8_t* chunk = pack.second + (b >> 1) * lossy::kScaleChunkBytes;
    for (unsigned p = tid; p < mma::kBlockValues; p += step)
      vals[p] = lossy::tile_weight(f, tile, chunk, pack.h1, mma::tile_row(p), mma::tile_column(p));
    __syncthreads();
    return;
  }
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

}  // namespace pelk_gpu_kernels
