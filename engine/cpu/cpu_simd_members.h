// The row-kernel members behind the dispatchers of cpu_simd.h, one translation unit per level.
// Members take raw pointers and check nothing: the dispatchers have checked every length.
#pragma once

#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

#include "packer/codebook.h"

namespace pelk {

// One token vector: out[r - first] = row r . z.
using RowKernel = void (*)(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out);
// n token vectors: outs[t][r - first] = row r . zs[t].
using RowKernelN = void (*)(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end,
                            float* const* outs);

// Code bytes of a group of 32 columns and of a row, by codebook type.
inline constexpr uint64_t group_bytes(uint8_t type) { return type == 1 ? 8 : type == 2 ? 12 : 16; }
inline uint64_t row_stride(uint8_t type, uint64_t cols) {
  switch (type) {
    case 0: return (cols + 4) / 5;
    case 1: return cols / 4;
    case 2: return 3 * cols / 8;
    default: return cols / 2;
  }
}

inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

#define PELK_ROW_MEMBERS(level)                                                                          \
  void rows_##level##_k4_x1(const CodebookRows&, const float*, uint64_t, uint64_t, float*);               \
  void rows_##level##_k8_x1(const CodebookRows&, const float*, uint64_t, uint64_t, float*);               \
  void rows_##level##_k16_x1(const CodebookRows&, const float*, uint64_t, uint64_t, float*);              \
  void rows_##level##_k4_x2(const CodebookRows&, const float* const*, uint64_t, uint64_t, float* const*); \
  void rows_##level##_k8_x2(const CodebookRows&, const float* const*, uint64_t, uint64_t, float* const*); \
  void rows_##level##_k16_x2(const CodebookRows&, const float* const*, uint64_t, uint64_t, float* const*); \
  void rows_##level##_k4_x4(const CodebookRows&, const float* const*, uint64_t, uint64_t, float* const*); \
  void rows_##level##_k8_x4(const CodebookRows&, const float* const*, uint64_t, uint64_t, float* const*); \
  void rows_##level##_k16_x4(const CodebookRows&, const float* const*, uint64_t, uint64_t, float* const*);
PELK_ROW_MEMBERS(scalar)
PELK_ROW_MEMBERS(avx2)
PELK_ROW_MEMBERS(avx512)
#undef PELK_ROW_MEMBERS

void cbrow_scalar_k3(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_scalar_k4(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_scalar_k8(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_scalar_k16(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_avx2_k3(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_avx512_k3(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_avx512_k4(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_avx512_k8(const CodebookRows&, const float*, uint64_t, uint64_t, float*);
void cbrow_avx512_k16(const CodebookRows&, const float*, uint64_t, uint64_t, float*);

// Column kernels of a neuron-major down matrix: one or two tokens' activations (one per row)
// into the 128 outputs from col0 (cols_*), or one token into one chunk (chunk_*: 256 columns
// from col0 for t1 to t3, chunk number `position` of 160 columns for t0).
using ColKernel = void (*)(const CodebookRows& m, const float* x, uint64_t col0, float* out);
using ColKernel2 = void (*)(const CodebookRows& m, const float* const* xs, uint64_t col0, float* const* outs);
using ChunkKernel = void (*)(const CodebookRows& m, const float* x, uint64_t position, float* out);

#define PELK_COL_MEMBERS(level)                                                                   \
  void cols_##level##_k4_x1(const CodebookRows&, const float*, uint64_t, float*);                  \
  void cols_##level##_k8_x1(const CodebookRows&, const float*, uint64_t, float*);                  \
  void cols_##level##_k16_x1(const CodebookRows&, const float*, uint64_t, float*);                 \
  void cols_##level##_k4_x2(const CodebookRows&, const float* const*, uint64_t, float* const*);    \
  void cols_##level##_k8_x2(const CodebookRows&, const float* const*, uint64_t, float* const*);    \
  void cols_##level##_k16_x2(const CodebookRows&, const float* const*, uint64_t, float* const*);
PELK_COL_MEMBERS(avx2)
PELK_COL_MEMBERS(avx512)
#undef PELK_COL_MEMBERS

#define PELK_CHUNK_MEMBERS(level)                                                   \
  void chunk_##level##_k3(const CodebookRows&, const float*, uint64_t, float*);      \
  void chunk_##level##_k4(const CodebookRows&, const float*, uint64_t, float*);      \
  void chunk_##level##_k8(const CodebookRows&, const float*, uint64_t, float*);      \
  void chunk_##level##_k16(const CodebookRows&, const float*, uint64_t, float*);
PELK_CHUNK_MEMBERS(scalar)
PELK_CHUNK_MEMBERS(avx2)
PELK_CHUNK_MEMBERS(avx512)
#undef PELK_CHUNK_MEMBERS

// A ternary chunk's code bytes of one row: the row's own when 32 remain, else the remaining ones
// copied into `tail` (32 zeroed bytes; the added zeros only feed columns that are not written).
inline const uint8_t* ternary_chunk_bytes(const uint8_t* row, uint64_t stride, uint64_t chunk, uint8_t tail[32]) {
  const uint8_t* bytes = row + 32 * chunk;
  if (32 * chunk + 32 <= stride) return bytes;
  for (uint64_t i = 0; i < stride - 32 * chunk; ++i) tail[i] = bytes[i];
  return tail;
}

// out[5j + k] = sums[32k + j] (the digit-major accumulators of a ternary chunk) for the first n.
inline void ternary_chunk_out(const float sums[160], uint64_t n, float* out) {
  for (uint64_t c = 0; c < n; ++c) out[c] = sums[32 * (c % 5) + c / 5];
}

// The Zurezuzizud row and down members per level row (scalar, avx2, avx512). Mutable so that a
// test can put a faulty member in a level's place and watch the level check drop that level.
struct HbEntry;
using HbRowsKernel = void (*)(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums);
using HbDownKernel = void (*)(const HbView& m, const HbEntry* entries, uint64_t count, float* acc);
struct HbHostKernels {
  HbRowsKernel rows[3];
  HbDownKernel down[3];
};
extern HbHostKernels hb_kernels;

#define PELK_HB_MEMBERS(level)                                                         \
  void hb_rows_##level(const HbView&, const float*, uint64_t, uint64_t, float*);        \
  void hb_down_##level(const HbView&, const HbEntry*, uint64_t, float*);
PELK_HB_MEMBERS(scalar)
PELK_HB_MEMBERS(avx2)
PELK_HB_MEMBERS(avx512)
#undef PELK_HB_MEMBERS

inline uint16_t load_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Before the vector down members multiply neuron n's row: every 64-byte line of its codes, and
// the starts of its scales and its table.
inline void prefetch_hb_row(const HbView& m, uint32_t n) {
  const uint64_t code_bytes = m.bits * (m.cols / 8);
  const uint8_t* codes = m.codes.data() + n * code_bytes;
  for (uint64_t at = 0; at < code_bytes; at += 64) _mm_prefetch(reinterpret_cast<const char*>(codes + at), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(m.scales.data() + 2 * n * (m.cols / 32)), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(m.table.data() + (2u << m.bits) * n), _MM_HINT_T0);
}

// The codebook row kernels per level row (scalar, avx2, avx512) and type 0 to 3.
struct CpuKernelTable {
  RowKernel entries[3][4];
};
extern const CpuKernelTable kCpuKernelTable;

}  // namespace pelk
