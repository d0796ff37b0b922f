// The avx512 members: 16-lane vectors, two per row and token vector holding the 32 column lanes.
// Built with AVX-512F enabled for this file alone; run only where cpu_level_available says so.
// g++ 12's own AVX-512 header trips its uninitialised-value warnings (`__m512 __Y = __Y;` in
// the _mm512_undefined_* helpers it inlines); they are the header's, not this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>

#include "cpu/cpu_simd.h"
#include "cpu/cpu_simd_members.h"
#include "packer/bf16.h"

namespace pelk {
namespace {

// The 16 lanes of a row's codebook: t1 its 4 values four times, t2 its 8 values twice, t3 its 16
// values, t0 [c0, c1, c2, 0, ...].
template <int Type>
__m512 widen_at(const uint8_t* p) {
  // K is the number of stored values, and 2 K the bytes read at p; type 0 reads 6.
  constexpr int K = Type == 0 ? 3 : Type == 1 ? 4 : Type == 2 ? 8 : 16;
  // _mm512_load_ps requires the 64-byte alignment. For type 0 the zero fill remains in lanes 3 to
  // 15.
  alignas(64) float v[16] = {};
  for (int i = 0; i < K; ++i) v[i] = bf16_to_f32(uint16_t(p[2 * i] | (p[2 * i + 1] << 8)));
  // The permute takes four index bits, more than these codes have, so bits of the next column's
  // code reach the index. For type 2, code 5 followed by an odd code gives index 13, and v[13]
  // equals v[5]. Type 0 needs no copies because its digits arrive as separate integers.
  if constexpr (Type == 1 || Type == 2)
    for (int i = K; i < 16; ++i) v[i] = v[i % K];
  return _mm512_load_ps(v);
}

template <int Type>
__m512 widen(const CodebookRows& m, uint64_t row) {
  constexpr int K = Type == 0 ? 3 : Type == 1 ? 4 : Type == 2 ? 8 : 16;
  // Every row owns a codebook of 2 K bytes, stored in row order without gaps.
  return widen_at<Type>(m.codebook.data() + row * 2 * K);
}

// Lanes 0-7 from field a and 8-15 from field b, each shifted by its lane's count, looked up by
// the low 4 bits.
__m512 lookup(__m512 cb, uint32_t a, uint32_t b, __m512i shifts) {
  // The mask 0xFF00 has bits 8 to 15 set, so those lanes take field b and the lower eight keep
  // field a.
  __m512i fields = _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(int(a)), _mm512_set1_epi32(int(b)));
  return _mm512_permutexvar_ps(_mm512_srlv_epi32(fields, shifts), cb);
}

// The weights of one group's 32 columns, lanes 0-15 and 16-31.
template <int Type>
void decode(const uint8_t* g, __m512 cb, __m512 w[2]) {
  if constexpr (Type == 1) {
    // Sixteen 2-bit codes fill a 32-bit field exactly, so both field arguments are the same half
    // of the word and the shifts run on to 30.
    const __m512i shifts = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    uint64_t word = load_u64(g);
    w[0] = lookup(cb, uint32_t(word), uint32_t(word), shifts);
    w[1] = lookup(cb, uint32_t(word >> 32), uint32_t(word >> 32), shifts);
  } else if constexpr (Type == 2) {
    // Eight 3-bit codes need 24 bits, so the shifts restart at lane 8 with a new field. Column 12
    // is lane 4 of the second field, lo >> 24, with shift 12, which is bit 36 of the group.
    const __m512i shifts = _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 3, 6, 9, 12, 15, 18, 21);
    uint64_t lo = load_u64(g);
    uint32_t hi = load_u32(g + 8);
    w[0] = lookup(cb, uint32_t(lo), uint32_t(lo >> 24), shifts);
    // The first field joins the top 16 bits of lo to the low bits of hi, since bits 48 to 71 cross
    // the two loads; the second starts at bit 72.
    w[1] = lookup(cb, uint32_t(lo >> 48) | (hi << 16), hi >> 8, shifts);
  } else {
    // All 16 values fit in one vector and the permute uses exactly the four code bits, so one
    // lookup is enough. Column 10 comes from the word at g + 4 with shift 8.
    const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
    w[0] = lookup(cb, load_u32(g), load_u32(g + 4), shifts);
    w[1] = lookup(cb, load_u32(g + 8), load_u32(g + 12), shifts);
  }
}

// The halving tree over the 16 lanes of v: s = 8 across the halves, then 4, 2, 1.
float reduce16(__m512 v) {
  __m256 lo = _mm512_castps512_ps256(v);
  // The casts through double allow _mm512_extractf64x4_pd, which needs AVX-512F alone; the
  // single-precision extract of 8 lanes needs AVX-512DQ, which this file is not built with.
  __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  // Lane i meets lane i + 8 here. The later steps must keep this distance-halving order, because
  // adding neighbours first could round to other bits than the scalar level.
  __m256 h = _mm256_add_ps(lo, hi);
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

// Columns lanes 0-15 and 16-31 are reduced separately and joined last.
float lane_result(const __m512 p[2]) { return reduce16(p[0]) + reduce16(p[1]); }

// With groups of 8, 12 and 16 bytes, a prefetch falls every 64, 60 or 64 bytes, so no 64-byte
// cache line of the next rows is stepped over.
constexpr uint64_t prefetch_period(int type) { return type == 1 ? 8 : type == 2 ? 5 : 4; }

// R rows from `row` against N token vectors; a step of R > 1 rows prefetches the next step's
// codes when that step lies wholly inside the range.
template <int Type, int N, int R>
void step(const CodebookRows& m, const float* const* zs, uint64_t row, uint64_t first, uint64_t end,
          float* const* outs) {
  constexpr uint64_t B = group_bytes(Type);
  const uint64_t stride = row_stride(Type, m.cols);
  const uint8_t* codes = m.codes.data() + row * stride;
  // With R = 4 and row = 0, end = 8 turns the prefetch on for rows 4 to 7. With end = 7 it stays
  // off, and the last three rows run singly.
  const bool prefetch = R > 1 && row + 2 * R <= end;
  __m512 cb[R];
  // Two vectors per row and token are the 32 lanes of one sum. Sums share no lanes, so a row gets
  // the same bits whichever R it is processed with.
  __m512 acc[R][N][2];
  for (int r = 0; r < R; ++r) {
    cb[r] = widen<Type>(m, row + r);
    for (int n = 0; n < N; ++n) acc[r][n][0] = acc[r][n][1] = _mm512_setzero_ps();
  }
  const uint64_t groups = m.cols / 32;
  for (uint64_t g = 0; g < groups; ++g) {
    if (prefetch && g % prefetch_period(Type) == 0)
      for (int r = R; r < 2 * R; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(codes + r * stride + g * B), _MM_HINT_T0);
    // One load of each token's 32 inputs serves all R rows of the step.
    __m512 x[N][2];
    for (int n = 0; n < N; ++n) {
      x[n][0] = _mm512_loadu_ps(zs[n] + 32 * g);
      x[n][1] = _mm512_loadu_ps(zs[n] + 32 * g + 16);
    }
    for (int r = 0; r < R; ++r) {
      __m512 w[2];
      // Decoding happens once per row and group, ahead of the token loop, so further tokens add
      // just their fused multiply-adds.
      decode<Type>(codes + r * stride + g * B, cb[r], w);
      for (int n = 0; n < N; ++n)
        for (int v = 0; v < 2; ++v) acc[r][n][v] = _mm512_fmadd_ps(w[v], x[n][v], acc[r][n][v]);
    }
  }
  // Results are placed relative to first, so outs[n][0] belongs to row first whichever step
  // computed it.
  for (int r = 0; r < R; ++r)
    for (int n = 0; n < N; ++n) outs[n][row + r - first] = lane_result(acc[r][n]);
}

// Steps of R rows, then the rest one row at a time.
template <int Type, int N, int R>
void rows(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, float* const* outs) {
  // Seven rows with R = 4 make one step of four and three single ones; R = 2 leaves at most one
  // over.
  uint64_t i = first;
  for (; i + R <= end; i += R) step<Type, N, R>(m, zs, i, first, end, outs);
  for (; i < end; ++i) step<Type, N, 1>(m, zs, i, first, end, outs);
}

// Digits of 16 ternary bytes by multiply-and-shift division by 3 (exact for values up to 511).
void ternary_digits(const uint8_t* bytes, __m512i d[5]) {
  const __m512i m171 = _mm512_set1_epi32(171);
  const __m512i three = _mm512_set1_epi32(3);
  __m512i q = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  // Multiplying by 171 and shifting by 9 divides by 512 / 171, just under 3. Byte 100 gives
  // quotients 33, 11, 3, 1 and digits 1, 0, 2, 0, 1, and 1 + 18 + 81 is 100 again.
  for (int i = 0; i < 4; ++i) {
    __m512i next = _mm512_srli_epi32(_mm512_mullo_epi32(q, m171), 9);
    d[i] = _mm512_sub_epi32(q, _mm512_mullo_epi32(next, three));
    q = next;
  }
  // For a byte up to 242 the fourth quotient is below 3 and so is itself the last digit.
  d[4] = q;
}

// R ternary rows from `row`, each with its own codebook, z in digit-plane order.
template <int R>
void ternary_step(const CodebookRows& m, const float* z, uint64_t row, uint64_t first, float* out) {
  const uint64_t stride = row_stride(0, m.cols);
  // A partial last block counts as a whole one, and the loads below read all 160 of its z values.
  const uint64_t blocks = (m.cols + 159) / 160;
  __m512 cb[R];
  __m512 acc[R][2];
  for (int r = 0; r < R; ++r) {
    cb[r] = widen<0>(m, row + r);
    acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  }
  for (uint64_t b = 0; b < blocks; ++b) {
    const float* zb = z + 160 * b;
    // zv[i][v] holds the z values for digit i of bytes 16 v to 16 v + 15, loaded once for the R
    // rows.
    __m512 zv[5][2];
    for (int i = 0; i < 5; ++i)
      for (int v = 0; v < 2; ++v) zv[i][v] = _mm512_loadu_ps(zb + 32 * i + 16 * v);
    for (int r = 0; r < R; ++r) {
      // A fresh zeroed buffer is given for each row and block, and it stays alive until the digits
      // have been read.
      uint8_t tail[32] = {};
      const uint8_t* bytes = ternary_chunk_bytes(m.codes.data() + (row + r) * stride, stride, b, tail);
      for (int v = 0; v < 2; ++v) {
        __m512i d[5];
        ternary_digits(bytes + 16 * v, d);
        // Digit 0 starts a new chain with a plain product and digits 1 to 4 are fused on in order.
        // The block's result is then added to acc unfused; this sequence has to match the other
        // levels step by step.
        __m512 q = _mm512_mul_ps(_mm512_permutexvar_ps(d[0], cb[r]), zv[0][v]);
        for (int i = 1; i < 5; ++i) q = _mm512_fmadd_ps(_mm512_permutexvar_ps(d[i], cb[r]), zv[i][v], q);
        acc[r][v] = _mm512_add_ps(acc[r][v], q);
      }
    }
  }
  for (int r = 0; r < R; ++r) out[row + r - first] = lane_result(acc[r]);
}

// The column members: G groups of 32 columns from col0 for N tokens, one accumulator lane a column
// and token, rows in ascending order; while row r runs, row r + 8's bytes are prefetched.
template <int Type, int N, int G>
void columns(const CodebookRows& m, const float* const* xs, uint64_t col0, float* const* outs) {
  constexpr uint64_t B = group_bytes(Type);
  const uint64_t stride = row_stride(Type, m.cols);
  // Moves the base to the group holding col0, so the loops below step by row stride and group
  // alone; col0 has to be a multiple of 32.
  const uint8_t* codes = m.codes.data() + col0 / 32 * B;
  __m512 acc[N][2 * G];
  for (int n = 0; n < N; ++n)
    for (int v = 0; v < 2 * G; ++v) acc[n][v] = _mm512_setzero_ps();
  for (uint64_t r = 0; r < m.rows; ++r) {
    const uint8_t* p = codes + r * stride;
    // The last eight rows prefetch nothing, as row r + 8 would lie past the matrix.
    if (r + 8 < m.rows)
      for (uint64_t at = 0; at < G * B; at += 64)
        _mm_prefetch(reinterpret_cast<const char*>(p + 8 * stride + at), _MM_HINT_T0);
    const auto cb = widen<Type>(m, r);
    __m512 x[N];
    for (int n = 0; n < N; ++n) x[n] = _mm512_set1_ps(xs[n][r]);
    for (int g = 0; g < G; ++g) {
      __m512 w[2];
      decode<Type>(p + g * B, cb, w);
      // Each lane is one output column and gains one fused term a row, so ascending r is the whole
      // rounding order and the vector width has no effect on it.
      for (int n = 0; n < N; ++n)
        for (int v = 0; v < 2; ++v) acc[n][2 * g + v] = _mm512_fmadd_ps(w[v], x[n], acc[n][2 * g + v]);
    }
  }
  // Stores 32 G floats per token in column order: 128 for G = 4 and 256 for G = 8.
  for (int n = 0; n < N; ++n)
    for (int v = 0; v < 2 * G; ++v) _mm512_storeu_ps(outs[n] + 16 * v, acc[n][v]);
}

}  // namespace

// The last argument of rows is R: the rows_ functions take two rows at a time, while cbrow_ takes
// four for its single token. Both give the same bits for a row.
#define PELK_AVX512_MEMBERS(k, type)                                                                   \
  void rows_avx512_k##k##_x1(const CodebookRows& m, const float* z, uint64_t first, uint64_t end,      \
                             float* out) {                                                             \
    rows<type, 1, 2>(m, &z, first, end, &out);                                                         \
  }                                                                                                    \
  void rows_avx512_k##k##_x2(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, \
                             float* const* outs) {                                                     \
    rows<type, 2, 2>(m, zs, first, end, outs);                                                         \
  }                                                                                                    \
  void rows_avx512_k##k##_x4(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, \
                             float* const* outs) {                                                     \
    rows<type, 4, 2>(m, zs, first, end, outs);                                                         \
  }                                                                                                    \
  void cbrow_avx512_k##k(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out) { \
    rows<type, 1, 4>(m, &z, first, end, &out);                                                         \
  }
PELK_AVX512_MEMBERS(4, 1)
PELK_AVX512_MEMBERS(8, 2)
PELK_AVX512_MEMBERS(16, 3)
#undef PELK_AVX512_MEMBERS

void cbrow_avx512_k3(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out) {
  // An odd row count ends with a single-row step, and an empty range writes nothing.
  uint64_t i = first;
  for (; i + 2 <= end; i += 2) ternary_step<2>(m, z, i, first, out);
  if (i < end) ternary_step<1>(m, z, i, first, out);
}

#define PELK_AVX512_COLUMNS(k, type)                                                                   \
  void cols_avx512_k##k##_x1(const CodebookRows& m, const float* x, uint64_t col0, float* out) {        \
    columns<type, 1, 4>(m, &x, col0, &out);                                                          \
  }                                                                                                  \
  void cols_avx512_k##k##_x2(const CodebookRows& m, const float* const* xs, uint64_t col0, float* const* outs) { \
    columns<type, 2, 4>(m, xs, col0, outs);                                                          \
  }                                                                                                  \
  void chunk_avx512_k##k(const CodebookRows& m, const float* x, uint64_t col0, float* out) {            \
    columns<type, 1, 8>(m, &x, col0, &out);                                                          \
  }
PELK_AVX512_COLUMNS(4, 1)
PELK_AVX512_COLUMNS(8, 2)
PELK_AVX512_COLUMNS(16, 3)
#undef PELK_AVX512_COLUMNS

// A ternary chunk: digit k of byte j accumulates in sums (k, j), laid out in column order at the end.
void chunk_avx512_k3(const CodebookRows& m, const float* x, uint64_t chunk, float* out) {
  // chunk counts chunks of 160 columns, each 32 code bytes wide, unlike the col0 of the other
  // chunk functions.
  const uint64_t stride = row_stride(0, m.cols);
  __m512 acc[5][2];
  for (auto& digit : acc)
    for (auto& v : digit) v = _mm512_setzero_ps();
  for (uint64_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.codes.data() + r * stride;
    if (r + 8 < m.rows) _mm_prefetch(reinterpret_cast<const char*>(row + 8 * stride + 32 * chunk), _MM_HINT_T0);
    const auto cb = widen<0>(m, r);
    uint8_t tail[32] = {};
    const uint8_t* bytes = ternary_chunk_bytes(row, stride, chunk, tail);
    const __m512 xr = _mm512_set1_ps(x[r]);
    for (int v = 0; v < 2; ++v) {
      __m512i d[5];
      ternary_digits(bytes + 16 * v, d);
      // Column sums need no chain across digits: each (k, byte) lane takes its own weight times
      // x[r], fused once a row.
      for (int k = 0; k < 5; ++k) acc[k][v] = _mm512_fmadd_ps(_mm512_permutexvar_ps(d[k], cb), xr, acc[k][v]);
    }
  }
  float sums[160];
  for (int k = 0; k < 5; ++k)
    for (int v = 0; v < 2; ++v) _mm512_storeu_ps(sums + 32 * k + 16 * v, acc[k][v]);
  // The last chunk may be short: 400 columns leave 80 for chunk 2. A chunk index at or past the
  // end would wrap the unsigned difference, so it must start before cols.
  ternary_chunk_out(sums, std::min<uint64_t>(m.cols - 160 * chunk, 160), out);
}

// ---- Zurezuzizud members -------------------------------------------------------------

namespace {

// A 2-bit row decodes as codebook type 1 (4 entries four times), a 3-bit row as type 2 (8 twice).
template <int Bits>
constexpr int hb_type = Bits == 2 ? 1 : 2;

template <int Bits, int R>
void hb_rows_step(const HbView& m, const float* x, uint64_t row, uint64_t first, float* sums) {
  constexpr uint64_t K = 1u << Bits;
  // The strides follow from the packing: Bits x cols / 8 code bytes and cols / 32 scales a row,
  // which requires cols to be a multiple of 32.
  const uint64_t code_stride = Bits * (m.cols / 8), scale_stride = m.cols / 32;
  __m512 table[R], lanes[R];
  for (int r = 0; r < R; ++r) {
    table[r] = widen_at<hb_type<Bits>>(m.table.data() + 2 * K * (row + r));
    lanes[r] = _mm512_setzero_ps();
  }
  // The group loop is outermost so that the R rows share the two loads of x.
  for (uint64_t g = 0; g < scale_stride; ++g) {
    const __m512 x0 = _mm512_loadu_ps(x + 32 * g), x1 = _mm512_loadu_ps(x + 32 * g + 16);
    for (int r = 0; r < R; ++r) {
      __m512 w[2];
      decode<hb_type<Bits>>(m.codes.data() + (row + r) * code_stride + 4 * Bits * g, table[r], w);
      const uint8_t* sp = m.scales.data() + 2 * ((row + r) * scale_stride + g);
      // Sixteen lanes cover 32 columns: lane j takes the rounded product of column j, then column
      // j + 16 by a fused step. The order of the two decides the rounding.
      const __m512 q = _mm512_fmadd_ps(w[1], x1, _mm512_mul_ps(x0, w[0]));
      // The group's scale enters after its two column terms are joined and is fused into the
      // running lanes, one scale for all 16.
      lanes[r] = _mm512_fmadd_ps(q, _mm512_set1_ps(bf16_to_f32(load_u16(sp))), lanes[r]);
    }
  }
  // One vector holds all 16 lanes, so a single reduce16 finishes the row, where the codebook rows
  // need two.
  for (int r = 0; r < R; ++r) sums[row + r - first] = reduce16(lanes[r]);
}

template <int Bits>
void hb_rows(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums) {
  uint64_t i = first;
  // Ten rows make two steps of four and two single rows.
  for (; i + 4 <= end; i += 4) hb_rows_step<Bits, 4>(m, x, i, first, sums);
  for (; i < end; ++i) hb_rows_step<Bits, 1>(m, x, i, first, sums);
}

template <int Bits>
void hb_down(const HbView& m, const HbEntry* entries, uint64_t count, float* acc) {
  constexpr uint64_t K = 1u << Bits;
  const uint64_t code_stride = Bits * (m.cols / 8), scale_stride = m.cols / 32;
  // Clearing comes first, so an empty entry list still yields +0.0 in every column.
  for (uint64_t c = 0; c < m.cols; ++c) acc[c] = 0.0f;
  // Entries 0 to 2 have no earlier iteration to fetch them, so they are prefetched up front; with
  // count = 5 the loop adds entries 3 and 4.
  for (uint64_t e = 0; e < std::min<uint64_t>(count, 3); ++e) prefetch_hb_row(m, entries[e].neuron);
  for (uint64_t e = 0; e < count; ++e) {
    if (e + 3 < count) prefetch_hb_row(m, entries[e + 3].neuron);
    const uint64_t n = entries[e].neuron;
    const __m512 table = widen_at<hb_type<Bits>>(m.table.data() + 2 * K * n);
    const __m512 h = _mm512_set1_ps(entries[e].value);
    for (uint64_t g = 0; g < scale_stride; ++g) {
      const __m512 s = _mm512_set1_ps(bf16_to_f32(load_u16(m.scales.data() + 2 * (n * scale_stride + g))));
      // u is rounded before the weights are applied, and each column then adds u times its weight
      // in one fused step.
      const __m512 u = _mm512_mul_ps(s, h);
      __m512 w[2];
      decode<hb_type<Bits>>(m.codes.data() + n * code_stride + 4 * Bits * g, table, w);
      for (int v = 0; v < 2; ++v) {
        float* a = acc + 32 * g + 16 * v;
        // acc is reloaded and stored for every entry, so contributions build up in list order, and
        // repeated neurons count each time.
        _mm512_storeu_ps(a, _mm512_fmadd_ps(u, w[v], _mm512_loadu_ps(a)));
      }
    }
  }
}

}  // namespace

// The bit width becomes a template argument here, once per call; every value but 2 takes the 3-bit
// path.
void hb_rows_avx512(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums) {
  m.bits == 2 ? hb_rows<2>(m, x, first, end, sums) : hb_rows<3>(m, x, first, end, sums);
}

void hb_down_avx512(const HbView& m, const HbEntry* entries, uint64_t count, float* acc) {
  m.bits == 2 ? hb_down<2>(m, entries, count, acc) : hb_down<3>(m, entries, count, acc);
}

}  // namespace pelk

