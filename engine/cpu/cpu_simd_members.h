// The row-kernel members behind the dispatchers of cpu_simd.h, one translation unit per level.
// Members take raw pointers and check nothing: the dispatchers have checked every length.
#pragma once

#include <cstdint>
#include <cstring>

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

// The codebook row kernels per level row (scalar, avx2, avx512) and type 0 to 3.
struct CpuKernelTable {
  RowKernel entries[3][4];
};
extern const CpuKernelTable kCpuKernelTable;

}  // namespace pelk
