// One block (one 64 x 16 tile, 1024 weights) of the lossless mma forms: the full mma block with
// its exception stream, the compact block, the block of old saves, and the mma12 block with its
// exception words. The host decoders of packer/pack.cpp, the GPU kernel library's kernels (nvcc)
// and their CPU build for the simulated device (g++) all run this code.
//
// Device-friendly on purpose: raw pointers, no allocation, no standard library beyond <cstdint>,
// C++17. The steps are split so that a kernel can spread the per-position work over a block's
// threads and leave the serial escape resolution to one thread; `decode_*_block` chains the
// steps for one thread.
#pragma once

#include <cstdint>

#ifndef PELK_HD
#if defined(__CUDACC__)
#define PELK_HD __host__ __device__ inline
#else
#define PELK_HD inline
#endif
#endif

namespace pelk::mma {

constexpr uint32_t kBlockValues = 1024;
constexpr uint32_t kFullBlockBytes = 1280;
constexpr uint32_t kCompactBlockBytes = 768;
constexpr uint32_t kMma12BlockBytes = 1536;
constexpr uint32_t kFormFull = 2;
constexpr uint32_t kFormCompact = 3;
constexpr uint32_t kFormOld = 0xFF;

PELK_HD uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

PELK_HD uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

PELK_HD uint32_t lowest_bit(uint32_t x) {
#if defined(__CUDA_ARCH__)
  return uint32_t(__ffs(int(x)) - 1);
#else
  return uint32_t(__builtin_ctz(x));
#endif
}

// Block position p of a 64 x 16 tile: row (p >> 7) + 8 ((p >> 2) & 7), column
// (p & 1) + 2 ((p >> 5) & 3) + 8 ((p >> 1) & 1).
PELK_HD uint32_t tile_row(uint32_t p) { return (p >> 7) + 8 * ((p >> 2) & 7); }
PELK_HD uint32_t tile_column(uint32_t p) { return (p & 1) + 2 * ((p >> 5) & 3) + 8 * ((p >> 1) & 1); }

// Start of block b (tile b in row-major order of tile coordinates) in a matrix of `columns`.
PELK_HD uint64_t tile_origin(uint64_t b, uint64_t columns) {
  uint64_t per_row = columns / 16;
  return (b / per_row) * 64 * columns + (b % per_row) * 16;
}

// Sign-and-mantissa byte of position p = 32j + k in a 1280-byte block.
PELK_HD uint32_t mantissa_byte(uint32_t p) {
  uint32_t j = p >> 5, k = p & 31;
  return k < 16 ? 256 + 16 * j + k : 768 + 16 * j + (k - 16);
}

// Low byte of position p in a 1536-byte mma12 block.
PELK_HD uint32_t mma12_low_byte(uint32_t p) {
  uint32_t j = p >> 5, k = p & 31;
  return k < 16 ? 512 + 16 * j + k : 1024 + 16 * j + (k - 16);
}

// The 2-bit level-1 code of position p from the code words.
PELK_HD uint32_t level1_code(const uint8_t* block, uint32_t p) {
  uint32_t j = p >> 5, k = p & 31;
  uint32_t word = k < 16 ? j : 32 + j;
  return (load_u32(block + 4 * word) >> (2 * (k & 15))) & 3;
}

// Bits [bit, bit + count) of a byte string, least significant first; bytes at or past `limit`
// read as zero.
PELK_HD uint32_t read_bits(const uint8_t* bytes, uint64_t limit, uint64_t bit, unsigned count) {
  uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i) {
    uint64_t b = bit + i;
    uint64_t byte = b >> 3;
    if (byte < limit && ((bytes[byte] >> (b & 7)) & 1)) v |= 1u << i;
  }
  return v;
}

// The ten ranked exponents of the header words (old saves use the first nine).
struct Exponents {
  uint8_t e[10];
};

PELK_HD Exponents exponents_of(uint32_t h0, uint32_t h1, uint32_t h2) {
  return {{uint8_t(h0), uint8_t(h0 >> 8), uint8_t(h0 >> 16), uint8_t(h1), uint8_t(h1 >> 8), uint8_t(h1 >> 16),
           uint8_t(h2), uint8_t(h2 >> 8), uint8_t(h2 >> 16), uint8_t(h2 >> 24)}};
}

// Byte x (256..1279) of the full block, read from a full block or expanded from a compact one
// (the four dropped mantissa bits zero).
PELK_HD uint8_t full_byte(const uint8_t* block, bool compact, uint32_t x) {
  if (!compact) return block[x];
  uint8_t h = block[256 + ((x - 256) >> 1)];
  return (x & 1) ? uint8_t(((h >> 4) & 0x01) | (h & 0xE0)) : uint8_t((h & 0x01) | ((h << 4) & 0xE0));
}

// The value at p from its exponent: the sign sits in bit 0 of the partner's (p ^ 1) byte.
PELK_HD uint16_t compose_value(const uint8_t* block, bool compact, uint32_t p, uint32_t exponent) {
  uint8_t mine = full_byte(block, compact, mantissa_byte(p));
  uint8_t partner = full_byte(block, compact, mantissa_byte(p ^ 1));
  return uint16_t(((partner & 1u) << 15) | (exponent << 7) | (mine >> 1));
}

// Scratch of one block's decode: 4 KB, on the stack of a host thread or in a kernel's shared
// memory.
struct Scratch {
  uint8_t exponent[kBlockValues];
  uint16_t escapes[kBlockValues];
  uint8_t cls[kBlockValues];
};

// Level 1: the exponents of codes 0..2 (`level1` holds exponents e0, e1, e2 and a 0 for
// escapes), and the escapes in ascending position, as they are numbered. Returns their count.
PELK_HD uint32_t level1(const uint8_t* block, const uint8_t level1_exponents[4], uint8_t* exponent,
                        uint16_t* escapes) {
  uint32_t f = 0;
  // Word j holds positions 32j..32j+15, word 32 + j positions 32j+16..32j+31; taken in that
  // order the escapes come in ascending position.
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t word = load_u32(block + 4 * ((i >> 1) + 32 * (i & 1)));
    uint32_t first = 16 * i;
    for (uint32_t k = 0; k < 16; ++k) exponent[first + k] = level1_exponents[(word >> (2 * k)) & 3];
    for (uint32_t mask = word & (word >> 1) & 0x55555555u; mask; mask &= mask - 1)
      escapes[f++] = uint16_t(first + (lowest_bit(mask) >> 1));
  }
  return f;
}

// Class (level-2 code) of escape e in a stream of `len` bytes: stored in words from the end.
PELK_HD uint32_t escape_class(const uint8_t* s, uint64_t len, uint32_t e) {
  return (s[len - 4 - 4 * (e >> 4) + ((e >> 2) & 3)] >> (2 * (e & 3))) & 3;
}

// The exponents of the f escapes of a full (or compact) block from its stream: level 2, level 3,
// then the patch records. False when the stream does not hold the escapes.
PELK_HD bool resolve_escapes(const uint8_t* s, uint64_t len, const Exponents& x, const uint16_t* escapes,
                             uint32_t f, uint8_t* cls, uint8_t* exponent) {
  uint64_t class_bytes = 4 * ceil_div(f, 16);
  if (len < class_bytes) return false;
  uint32_t class3 = 0;
  for (uint32_t e = 0; e < f; ++e) {
    cls[e] = uint8_t(escape_class(s, len, e));
    if (cls[e] < 3) {
      exponent[escapes[e]] = x.e[3 + cls[e]];
    } else {
      ++class3;
    }
  }
  uint64_t left = len - class_bytes;
  uint64_t level3_bytes = ceil_div(2 * uint64_t(class3), 8);
  if (left < level3_bytes) return false;
  uint32_t m = 0;
  for (uint32_t e = 0; e < f; ++e) {
    if (cls[e] != 3) continue;
    exponent[escapes[e]] = x.e[6 + ((s[m >> 2] >> (2 * (m & 3))) & 3)];
    ++m;
  }
  uint64_t g = left - level3_bytes;
  uint64_t records = (8 * g) / 18;
  if (ceil_div(18 * records, 8) != g) return false;
  uint64_t limit = len - class_bytes;  // the class field reads as zero
  uint64_t start = 8 * level3_bytes;
  for (uint64_t r = 0; r < records; ++r) {
    uint32_t rec = read_bits(s, limit, start + 18 * r, 18);
    uint32_t which = rec & 0x3FF;
    if (which >= f) return false;
    exponent[escapes[which]] = uint8_t(rec >> 10);
  }
  return true;
}

// The escapes of a block of an old save: class 0..2 from word 1, a class-3 escape's code 0..2
// from word 2, code 3 a literal byte read in order after the codes.
PELK_HD bool resolve_escapes_old(const uint8_t* s, uint64_t len, const Exponents& x, const uint16_t* escapes,
                                 uint32_t f, uint8_t* exponent) {
  uint64_t class_bytes = 4 * ceil_div(f, 16);
  if (len < class_bytes) return false;
  uint64_t body = len - class_bytes;
  uint32_t class3 = 0;
  for (uint32_t e = 0; e < f; ++e) class3 += escape_class(s, len, e) == 3;
  uint64_t level2_bytes = ceil_div(2 * uint64_t(class3), 8);
  if (body < level2_bytes) return false;
  uint64_t literal = level2_bytes;
  uint32_t m = 0;
  for (uint32_t e = 0; e < f; ++e) {
    uint32_t cls = escape_class(s, len, e);
    if (cls < 3) {
      exponent[escapes[e]] = x.e[3 + cls];
      continue;
    }
    uint32_t code = (s[m >> 2] >> (2 * (m & 3))) & 3;
    ++m;
    if (code < 3) {
      exponent[escapes[e]] = x.e[6 + code];
    } else {
      if (literal >= body) return false;
      exponent[escapes[e]] = s[literal++];
    }
  }
  return true;
}

// Every value of a block from the exponents: the 16 bytes of positions 32j + 16h .. + 15 are one
// run, partners side by side (the same as compose_value, a run at a time).
template <bool Compact>
PELK_HD void compose_values(const uint8_t* block, const uint8_t* exponent, uint16_t* out) {
  for (uint32_t j = 0; j < 32; ++j) {
    for (uint32_t h = 0; h < 2; ++h) {
      uint32_t x0 = (h == 0 ? 256 : 768) + 16 * j, first = 32 * j + 16 * h;
      uint8_t run[16];
      for (uint32_t k = 0; k < 16; ++k) run[k] = Compact ? full_byte(block, true, x0 + k) : block[x0 + k];
      for (uint32_t k = 0; k < 16; ++k)
        out[first + k] = uint16_t(((run[k ^ 1] & 1u) << 15) | (uint32_t(exponent[first + k]) << 7) | (run[k] >> 1));
    }
  }
}

// One full (form 2) or compact (form 3) block with its stream, into 1024 values in position
// order. The caller vouches that the block holds 1280 (768) bytes and the stream `len`.
PELK_HD bool decode_block(const uint8_t* block, bool compact, const uint8_t* stream, uint64_t len,
                          const Exponents& x, uint16_t* out, Scratch& t) {
  const uint8_t first[4] = {x.e[0], x.e[1], x.e[2], 0};
  uint32_t f = level1(block, first, t.exponent, t.escapes);
  if (!resolve_escapes(stream, len, x, t.escapes, f, t.cls, t.exponent)) return false;
  if (compact) {
    compose_values<true>(block, t.exponent, out);
  } else {
    compose_values<false>(block, t.exponent, out);
  }
  return true;
}

// One 1280-byte block of an old save.
PELK_HD bool decode_block_old(const uint8_t* block, const uint8_t* stream, uint64_t len, const Exponents& x,
                              uint16_t* out, Scratch& t) {
  const uint8_t first[4] = {x.e[0], x.e[1], x.e[2], 0};
  uint32_t f = level1(block, first, t.exponent, t.escapes);
  if (!resolve_escapes_old(stream, len, x, t.escapes, f, t.exponent)) return false;
  compose_values<false>(block, t.exponent, out);
  return true;
}

// ---- mma12 ----------------------------------------------------------------------------------

// The high byte of position p before exceptions: sign | (hb + offset). Byte 16g + 4q + s holds
// the sign and offset of p = 32g + 8q + s, the sign of p + 4 and the offset of
// 32g + 8q + 4 + ((s + 1) & 3).
PELK_HD uint8_t mma12_high(const uint8_t* block, uint32_t hb, uint32_t p) {
  uint32_t g = p >> 5, q = (p >> 3) & 3, r = p & 7;
  const uint8_t* group = block + 16 * g + 4 * q;
  uint32_t sign, offset;
  if (r < 4) {
    sign = group[r] & 0x80u;
    offset = group[r] & 7u;
  } else {
    uint32_t s = r - 4;
    sign = uint32_t(group[s] & 0x08u) << 4;
    offset = (group[(s + 3) & 3] >> 4) & 7u;
  }
  return uint8_t(sign | ((hb + offset) & 0x7F));
}

// Exception word i of a block (u32 little-endian bytes): XOR bits 16..22 into the high byte of
// the position in bits 0..9.
PELK_HD void apply_mma12_exception(uint32_t word, uint8_t* high) { high[word & 0x3FF] ^= uint8_t((word >> 16) & 0x7F); }

PELK_HD uint16_t mma12_value(const uint8_t* block, uint8_t high, uint32_t p) {
  return uint16_t(uint32_t(high) << 8 | block[mma12_low_byte(p)]);
}

// One 1536-byte block with its `count` exception words, into 1024 values in position order.
PELK_HD void decode_mma12_block(const uint8_t* block, const uint8_t* exceptions, uint64_t count, uint32_t hb,
                                uint16_t* out, uint8_t* high) {
  // mma12_high a byte at a time: each byte sets the sign and offset of one position, the sign of
  // a second and the offset of a third.
  uint8_t sign[kBlockValues], offset[kBlockValues];
  for (uint32_t g = 0; g < 32; ++g) {
    for (uint32_t q = 0; q < 4; ++q) {
      for (uint32_t s = 0; s < 4; ++s) {
        uint8_t v = block[16 * g + 4 * q + s];
        uint32_t base = 32 * g + 8 * q;
        sign[base + s] = v & 0x80;
        offset[base + s] = v & 7;
        sign[base + 4 + s] = uint8_t((v & 0x08) << 4);
        offset[base + 4 + ((s + 1) & 3)] = (v >> 4) & 7;
      }
    }
  }
  for (uint32_t p = 0; p < kBlockValues; ++p) high[p] = uint8_t(sign[p] | ((hb + offset[p]) & 0x7F));
  for (uint64_t i = 0; i < count; ++i) apply_mma12_exception(load_u32(exceptions + 4 * i), high);
  for (uint32_t p = 0; p < kBlockValues; ++p) out[p] = mma12_value(block, high[p], p);
}

}  // namespace pelk::mma
