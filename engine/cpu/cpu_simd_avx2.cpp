// The avx2 members: 8-lane vectors, four per row and token vector holding the 32 column lanes.
// Built with AVX2 and FMA enabled for this file alone; run only where cpu_level_available says so.
#include <immintrin.h>

#include <algorithm>

#include "cpu/cpu_simd.h"
#include "cpu/cpu_simd_members.h"
#include "packer/bf16.h"

namespace pelk {
namespace {

// The 8 lanes of a row's codebook: t1 its 4 values twice, t2 its 8 values, t3 values 0-7 and
// 8-15 in two vectors, t0 [c0, c1, c2, 0, ...].
struct Codebook8 {
  // The type 3 branch of decode is the sole reader of hi; for the other types widen_at leaves it
  // all zero.
  __m256 lo, hi;
};

// Reads exactly 2 K bytes at p as little-endian bf16 values and expands them through a stack
// array, so p needs no alignment.
template <int Type>
Codebook8 widen_at(const uint8_t* p) {
  constexpr int K = Type == 0 ? 3 : Type == 1 ? 4 : Type == 2 ? 8 : 16;
  // The zero fill decides what the unused lanes hold. _mm256_load_ps demands the 32-byte
  // alignment, which v + 8 keeps because it lies 32 bytes further on.
  alignas(32) float v[16] = {};
  for (int i = 0; i < K; ++i) v[i] = bf16_to_f32(uint16_t(p[2 * i] | (p[2 * i + 1] << 8)));
  // The lookup uses three index bits but a code here has two, so the third is the low bit of the
  // next column's code. Repeating the values makes that bit harmless: code 1 followed by code 3
  // gives index 5, and v[5] equals v[1].
  if constexpr (Type == 1)
    for (int i = 0; i < 4; ++i) v[4 + i] = v[i];
  return {_mm256_load_ps(v), _mm256_load_ps(v + 8)};
}

template <int Type>
Codebook8 widen(const CodebookRows& m, uint64_t row) {
  constexpr int K = Type == 0 ? 3 : Type == 1 ? 4 : Type == 2 ? 8 : 16;
  // Codebooks lie back to back at 2 K bytes a row, so row 5 of type 2 starts at byte 80.
  return widen_at<Type>(m.codebook.data() + row * 2 * K);
}

// No mask follows the shift because _mm256_permutevar8x32_ps looks at the low three bits of each
// index and ignores the codes of later columns above them.
__m256 lookup(const Codebook8& cb, uint32_t field, __m256i shifts) {
  return _mm256_permutevar8x32_ps(cb.lo, _mm256_srlv_epi32(_mm256_set1_epi32(int(field)), shifts));
}

// The weights of one group's 32 columns, lanes 0-7, 8-15, 16-23, 24-31.
template <int Type>
void decode(const uint8_t* g, const Codebook8& cb, __m256 w[4]) {
  // Column j has its 2-bit code at bit 2 j of the word. Each 32-bit half serves two vectors, with
  // shifts 0 to 14 and then 16 to 30; column 9 is lane 1 of w[1], shift 18.
  if constexpr (Type == 1) {
    const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i high = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
    uint64_t word = load_u64(g);
    w[0] = lookup(cb, uint32_t(word), low);
    w[1] = lookup(cb, uint32_t(word), high);
    w[2] = lookup(cb, uint32_t(word >> 32), low);
    w[3] = lookup(cb, uint32_t(word >> 32), high);
  } else if constexpr (Type == 2) {
    // Column j's code starts at bit 3 j of the 96, so the four vectors take 24 bits each, from
    // bits 0, 24, 48 and 72.
    const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    uint64_t lo = load_u64(g);
    uint32_t hi = load_u32(g + 8);
    w[0] = lookup(cb, uint32_t(lo), shifts);
    w[1] = lookup(cb, uint32_t(lo >> 24), shifts);
    // This field straddles the two loads. Column 21 is lane 5 with shift 15: its lowest bit is bit
    // 63 of lo, and its other two are bits 0 and 1 of hi.
    w[2] = lookup(cb, uint32_t(lo >> 48) | (hi << 16), shifts);
    w[3] = lookup(cb, hi >> 8, shifts);
  } else {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    for (int v = 0; v < 4; ++v) {
      __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(int(load_u32(g + 4 * v))), shifts);
      // Both halves are looked up with the same low three bits. Code 13 (binary 1101) gives entry
      // 5 in a and entry 13 in b; its bit 3 is set, so the blend takes b.
      __m256 a = _mm256_permutevar8x32_ps(cb.lo, idx);
      __m256 b = _mm256_permutevar8x32_ps(cb.hi, idx);
      // bit 3 of the code moved to the sign bit picks the upper half
      w[v] = _mm256_blendv_ps(a, b, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
    }
  }
}

// s = 4, 2, 1 of the halving tree over the 8 lanes of v.
float reduce8(__m256 v) {
  // The pairing is part of the result: ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)). Adding
  // neighbouring lanes first could round differently and break bit equality with the scalar level.
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

// H(P[0..15]) + H(P[16..31]) with P in four vectors of 8.
float lane_result(const __m256 p[4]) {
  // Adding p[0] to p[1] is the s = 8 step of the tree, joining lane j with lane j + 8.
  return reduce8(_mm256_add_ps(p[0], p[1])) + reduce8(_mm256_add_ps(p[2], p[3]));
}

// A group takes 8, 12 or 16 code bytes, so the periods advance by 64, 60 and 64 bytes, never more
// than a 64-byte cache line.
constexpr uint64_t prefetch_period(int type) { return type == 1 ? 8 : type == 2 ? 5 : 4; }

// R rows from `row` against N token vectors; a pair step prefetches the next pair's codes.
template <int Type, int N, int R>
void step(const CodebookRows& m, const float* const* zs, uint64_t row, uint64_t first, uint64_t end,
          float* const* outs) {
  constexpr uint64_t B = group_bytes(Type);
  const uint64_t stride = row_stride(Type, m.cols);
  const uint8_t* codes = m.codes.data() + row * stride;
  // Rows row + 2 and row + 3 must both lie before end, which keeps the prefetch to codes that this
  // range will read.
  const bool prefetch = R == 2 && row + 4 <= end;
  Codebook8 cb[R];
  // Each pair of row and token has its own four accumulators, so R and N change how many sums
  // advance together but not the order of operations within a sum.
  __m256 acc[R][N][4];
  for (int r = 0; r < R; ++r) {
    cb[r] = widen<Type>(m, row + r);
    for (int n = 0; n < N; ++n)
      for (int v = 0; v < 4; ++v) acc[r][n][v] = _mm256_setzero_ps();
  }
  // Whole groups are counted, so cols is expected to be a multiple of 32 for these types.
  const uint64_t groups = m.cols / 32;
  for (uint64_t g = 0; g < groups; ++g) {
    if (prefetch && g % prefetch_period(Type) == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(codes + 2 * stride + g * B), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(codes + 3 * stride + g * B), _MM_HINT_T0);
    }
    // These loads are shared by the R rows, and the weights decoded below are shared by the N
    // tokens.
    __m256 x[N][4];
    for (int n = 0; n < N; ++n)
      for (int v = 0; v < 4; ++v) x[n][v] = _mm256_loadu_ps(zs[n] + 32 * g + 8 * v);
    for (int r = 0; r < R; ++r) {
      __m256 w[4];
      decode<Type>(codes + r * stride + g * B, cb[r], w);
      // Lane j chains columns j, j + 32, j + 64 and so on. The fused form rounds once; a separate
      // multiply and add would change the bits.
      for (int n = 0; n < N; ++n)
        for (int v = 0; v < 4; ++v) acc[r][n][v] = _mm256_fmadd_ps(w[v], x[n][v], acc[r][n][v]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int n = 0; n < N; ++n) outs[n][row + r - first] = lane_result(acc[r][n]);
}

template <int Type, int N>
void rows(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, float* const* outs) {
  uint64_t i = first;
  // For first = 3 and end = 8 the pairs start at 3 and 5, and row 7 goes alone. An empty range
  // writes nothing.
  for (; i + 2 <= end; i += 2) step<Type, N, 2>(m, zs, i, first, end, outs);
  if (i < end) step<Type, N, 1>(m, zs, i, first, end, outs);
}

// Digits of 8 ternary bytes by multiply-and-shift division by 3 (exact for values up to 511).
void ternary_digits(const uint8_t* bytes, __m256i d[5]) {
  const __m256i m171 = _mm256_set1_epi32(171);
  const __m256i three = _mm256_set1_epi32(3);
  __m256i q = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  // Each pass splits off the lowest digit. Byte 200 gives quotients 66, 22, 7, 2 and digits 2, 0,
  // 1, 1, 2, and 2 + 9 + 27 + 162 is 200 again.
  for (int i = 0; i < 4; ++i) {
    __m256i next = _mm256_srli_epi32(_mm256_mullo_epi32(q, m171), 9);
    d[i] = _mm256_sub_epi32(q, _mm256_mullo_epi32(next, three));
    q = next;
  }
  // After four divisions a byte up to 242 leaves 0, 1 or 2, which is already the top digit.
  d[4] = q;
}

// The column members: G groups of 32 columns from col0 for N tokens, one accumulator lane a column
// and token, rows in ascending order; while row r runs, row r + 8's bytes are prefetched.
template <int Type, int N, int G>
void columns(const CodebookRows& m, const float* const* xs, uint64_t col0, float* const* outs) {
  constexpr uint64_t B = group_bytes(Type);
  const uint64_t stride = row_stride(Type, m.cols);
  // col0 must be a multiple of 32 to land on a group boundary; for type 2, col0 = 128 skips 4
  // groups of 12 bytes.
  const uint8_t* codes = m.codes.data() + col0 / 32 * B;
  __m256 acc[N][4 * G];
  for (int n = 0; n < N; ++n)
    for (int v = 0; v < 4 * G; ++v) acc[n][v] = _mm256_setzero_ps();
  for (uint64_t r = 0; r < m.rows; ++r) {
    const uint8_t* p = codes + r * stride;
    // The bound keeps the prefetch address within the matrix rows; the inner loop touches every
    // 64th byte of the G groups.
    if (r + 8 < m.rows)
      for (uint64_t at = 0; at < G * B; at += 64)
        _mm_prefetch(reinterpret_cast<const char*>(p + 8 * stride + at), _MM_HINT_T0);
    const auto cb = widen<Type>(m, r);
    __m256 x[N];
    for (int n = 0; n < N; ++n) x[n] = _mm256_set1_ps(xs[n][r]);
    for (int g = 0; g < G; ++g) {
      __m256 w[4];
      decode<Type>(p + g * B, cb, w);
      // A column never mixes with another, so no halving tree is needed; the row order alone fixes
      // the rounding.
      for (int n = 0; n < N; ++n)
        for (int v = 0; v < 4; ++v) acc[n][4 * g + v] = _mm256_fmadd_ps(w[v], x[n], acc[n][4 * g + v]);
    }
  }
  // Outputs are written once, after the last row, and each needs room for 32 G floats. With no
  // rows they become zero.
  for (int n = 0; n < N; ++n)
    for (int v = 0; v < 4 * G; ++v) _mm256_storeu_ps(outs[n] + 8 * v, acc[n][v]);
}

}  // namespace

// k is the number of codebook values in the function name and type the matching template argument.
// The x1 form passes the addresses of its two pointers to serve as one-element arrays.
#define PELK_AVX2_MEMBERS(k, type)                                                                   \
  void rows_avx2_k##k##_x1(const CodebookRows& m, const float* z, uint64_t first, uint64_t end,      \
                           float* out) {                                                             \
    rows<type, 1>(m, &z, first, end, &out);                                                          \
  }                                                                                                  \
  void rows_avx2_k##k##_x2(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, \
                           float* const* outs) {                                                     \
    rows<type, 2>(m, zs, first, end, outs);                                                          \
  }                                                                                                  \
  void rows_avx2_k##k##_x4(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, \
                           float* const* outs) {                                                     \
    rows<type, 4>(m, zs, first, end, outs);                                                          \
  }
PELK_AVX2_MEMBERS(4, 1)
PELK_AVX2_MEMBERS(8, 2)
PELK_AVX2_MEMBERS(16, 3)
#undef PELK_AVX2_MEMBERS

void cbrow_avx2_k3(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out) {
  const uint64_t stride = row_stride(0, m.cols);
  // Rounds up, so 200 columns take 2 blocks and z must hold 320 values.
  const uint64_t blocks = (m.cols + 159) / 160;
  for (uint64_t r = first; r < end; ++r) {
    const Codebook8 cb = widen<0>(m, r);
    const uint8_t* row = m.codes.data() + r * stride;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (uint64_t b = 0; b < blocks; ++b) {
      uint8_t tail[32] = {};
      const uint8_t* bytes = ternary_chunk_bytes(row, stride, b, tail);
      const float* zb = z + 160 * b;
      for (int v = 0; v < 4; ++v) {
        __m256i d[5];
        ternary_digits(bytes + 8 * v, d);
        // The chain starts afresh in each block: a plain product for digit 0, then four fused
        // steps. Lane L takes byte L's digits, whose z values sit 32 apart.
        __m256 q = _mm256_mul_ps(_mm256_permutevar8x32_ps(cb.lo, d[0]), _mm256_loadu_ps(zb + 8 * v));
        for (int i = 1; i < 5; ++i)
          q = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(cb.lo, d[i]), _mm256_loadu_ps(zb + 32 * i + 8 * v), q);
        // The finished chain joins the running lanes by a plain addition; fusing it into acc
        // directly would round differently.
        acc[v] = _mm256_add_ps(acc[v], q);
      }
    }
    out[r - first] = lane_result(acc);
  }
}

#define PELK_AVX2_COLUMNS(k, type)                                                                   \
  void cols_avx2_k##k##_x1(const CodebookRows& m, const float* x, uint64_t col0, float* out) {        \
    columns<type, 1, 4>(m, &x, col0, &out);                                                          \
  }                                                                                                  \
  void cols_avx2_k##k##_x2(const CodebookRows& m, const float* const* xs, uint64_t col0, float* const* outs) { \
    columns<type, 2, 4>(m, xs, col0, outs);                                                          \
  }                                                                                                  \
  void chunk_avx2_k##k(const CodebookRows& m, const float* x, uint64_t col0, float* out) {            \
    columns<type, 1, 8>(m, &x, col0, &out);                                                          \
  }
PELK_AVX2_COLUMNS(4, 1)
PELK_AVX2_COLUMNS(8, 2)
PELK_AVX2_COLUMNS(16, 3)
#undef PELK_AVX2_COLUMNS

// A ternary chunk: digit k of byte j accumulates in sums (k, j), laid out in column order at the end.
void chunk_avx2_k3(const CodebookRows& m, const float* x, uint64_t chunk, float* out) {
  // Here chunk is an index, not a column: it selects code bytes from 32 chunk and columns from 160
  // chunk.
  const uint64_t stride = row_stride(0, m.cols);
  __m256 acc[5][4];
  for (auto& digit : acc)
    for (auto& v : digit) v = _mm256_setzero_ps();
  for (uint64_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.codes.data() + r * stride;
    if (r + 8 < m.rows) _mm_prefetch(reinterpret_cast<const char*>(row + 8 * stride + 32 * chunk), _MM_HINT_T0);
    const auto cb = widen<0>(m, r);
    uint8_t tail[32] = {};
    const uint8_t* bytes = ternary_chunk_bytes(row, stride, chunk, tail);
    const __m256 xr = _mm256_set1_ps(x[r]);
    for (int v = 0; v < 4; ++v) {
      __m256i d[5];
      ternary_digits(bytes + 8 * v, d);
      for (int k = 0; k < 5; ++k) acc[k][v] = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(cb.lo, d[k]), xr, acc[k][v]);
    }
  }
  float sums[160];
  for (int k = 0; k < 5; ++k)
    for (int v = 0; v < 4; ++v) _mm256_storeu_ps(sums + 32 * k + 8 * v, acc[k][v]);
  // For 200 columns, chunk 1 has 40 left. The chunk must start before cols, or the unsigned
  // subtraction wraps.
  ternary_chunk_out(sums, std::min<uint64_t>(m.cols - 160 * chunk, 160), out);
}

// ---- Zurezuzizud members -------------------------------------------------------------

namespace {

// A 2-bit row decodes as codebook type 1 (4 entries), a 3-bit row as type 2 (8 entries).
template <int Bits>
constexpr int hb_type = Bits == 2 ? 1 : 2;

template <int Bits, int R>
void hb_rows_step(const HbView& m, const float* x, uint64_t row, uint64_t first, float* sums) {
  constexpr uint64_t K = 1u << Bits;
  // One row has Bits x cols / 8 code bytes and one scale per 32 columns: 256 columns at 3 bits
  // take 96 bytes and 8 scales.
  const uint64_t code_stride = Bits * (m.cols / 8), scale_stride = m.cols / 32;
  Codebook8 table[R];
  // Together lo and hi are the 16 accumulator lanes, 0-7 and 8-15.
  __m256 lo[R], hi[R];
  for (int r = 0; r < R; ++r) {
    table[r] = widen_at<hb_type<Bits>>(m.table.data() + 2 * K * (row + r));
    lo[r] = hi[r] = _mm256_setzero_ps();
  }
  for (uint64_t g = 0; g < scale_stride; ++g) {
    const float* xg = x + 32 * g;
    const __m256 x0 = _mm256_loadu_ps(xg), x1 = _mm256_loadu_ps(xg + 8);
    const __m256 x2 = _mm256_loadu_ps(xg + 16), x3 = _mm256_loadu_ps(xg + 24);
    for (int r = 0; r < R; ++r) {
      __m256 w[4];
      decode<hb_type<Bits>>(m.codes.data() + (row + r) * code_stride + 4 * Bits * g, table[r], w);
      const uint8_t* sp = m.scales.data() + 2 * ((row + r) * scale_stride + g);
      const __m256 s = _mm256_set1_ps(bf16_to_f32(load_u16(sp)));
      // Column j is multiplied and rounded first, then column j + 16 is fused on; swapping the two
      // would alter the rounding.
      __m256 q0 = _mm256_fmadd_ps(w[2], x2, _mm256_mul_ps(x0, w[0]));
      __m256 q1 = _mm256_fmadd_ps(w[3], x3, _mm256_mul_ps(x1, w[1]));
      lo[r] = _mm256_fmadd_ps(q0, s, lo[r]);
      hi[r] = _mm256_fmadd_ps(q1, s, hi[r]);
    }
  }
  for (int r = 0; r < R; ++r) sums[row + r - first] = reduce8(_mm256_add_ps(lo[r], hi[r]));
}

template <int Bits>
void hb_rows(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums) {
  uint64_t i = first;
  for (; i + 2 <= end; i += 2) hb_rows_step<Bits, 2>(m, x, i, first, sums);
  if (i < end) hb_rows_step<Bits, 1>(m, x, i, first, sums);
}

template <int Bits>
void hb_down(const HbView& m, const HbEntry* entries, uint64_t count, float* acc) {
  constexpr uint64_t K = 1u << Bits;
  const uint64_t code_stride = Bits * (m.cols / 8), scale_stride = m.cols / 32;
  for (uint64_t c = 0; c < m.cols; ++c) acc[c] = 0.0f;
  // The first three entries are prefetched here and the loop fetches three ahead, so each entry is
  // prefetched once, even when count is below 3.
  for (uint64_t e = 0; e < std::min<uint64_t>(count, 3); ++e) prefetch_hb_row(m, entries[e].neuron);
  for (uint64_t e = 0; e < count; ++e) {
    if (e + 3 < count) prefetch_hb_row(m, entries[e + 3].neuron);
    const uint64_t n = entries[e].neuron;
    const Codebook8 table = widen_at<hb_type<Bits>>(m.table.data() + 2 * K * n);
    const __m256 h = _mm256_set1_ps(entries[e].value);
    for (uint64_t g = 0; g < scale_stride; ++g) {
      const __m256 s = _mm256_set1_ps(bf16_to_f32(load_u16(m.scales.data() + 2 * (n * scale_stride + g))));
      // Scale times h is rounded once per group before it meets the weights; another grouping of
      // the three factors could change the bits.
      const __m256 u = _mm256_mul_ps(s, h);
      __m256 w[4];
      decode<hb_type<Bits>>(m.codes.data() + n * code_stride + 4 * Bits * g, table, w);
      for (int v = 0; v < 4; ++v) {
        float* a = acc + 32 * g + 8 * v;
        // Sums stay in acc between entries, so a neuron listed twice is added twice and the entry
        // order affects the rounding.
        _mm256_storeu_ps(a, _mm256_fmadd_ps(u, w[v], _mm256_loadu_ps(a)));
      }
    }
  }
}

}  // namespace

// A bits value other than 2 is handled as 3, so the caller has to pass one of the two.
void hb_rows_avx2(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums) {
  m.bits == 2 ? hb_rows<2>(m, x, first, end, sums) : hb_rows<3>(m, x, first, end, sums);
}

void hb_down_avx2(const HbView& m, const HbEntry* entries, uint64_t count, float* acc) {
  m.bits == 2 ? hb_down<2>(m, entries, count, acc) : hb_down<3>(m, entries, count, acc);
}

}  // namespace pelk
