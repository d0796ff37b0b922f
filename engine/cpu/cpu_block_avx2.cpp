// The avx2 block members: 8-wide vectors, four per block holding lanes 0-7, 8-15, 16-23, 24-31.
// Built with AVX2 and FMA enabled for this file alone; run only where cpu_level_available says so.
#include <immintrin.h>

#include <cstring>

#include "cpu/cpu_block_members.h"

namespace pelk {
namespace {

// Computes the row sums and the neuron accumulation of the host block form eight lanes at a time.
// Both members rest on one decoder that turns a block's packed nibbles and high bits into four
// vectors of signed float weights. Row sums run through a pass templated on its row count and end
// in the shared halving tree, while the accumulation fuses each listed neuron's weights straight
// into the output. Both keep the scalar order of multiplies and fused multiply-adds, so reordering
// a step can change result bits.
__m256i widen8(__m128i bytes) { return _mm256_cvtepu8_epi32(bytes); }

// The weights (code - 2^(bits - 1)) of block b of a row, lanes 0-7, 8-15, 16-23, 24-31.
void lane_weights(const BlockMatrix& m, const uint8_t* row, uint64_t b, __m256 w[4]) {
  const __m128i nib = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + nibble_group_at(b)));
  const __m128i low4 = _mm_set1_epi8(15);
  // The shift works on 16-bit units, so each byte also receives bits of its neighbour; the mask
  // clears them. Byte 0x5A gives lo 10 and hi 5.
  const __m128i lo = _mm_and_si128(nib, low4), hi = _mm_and_si128(_mm_srli_epi16(nib, 4), low4);
  __m256i c[4] = {widen8(lo), widen8(_mm_srli_si128(lo, 8)), widen8(hi), widen8(_mm_srli_si128(hi, 8))};
  if (m.bits != 4) {
    const BlockHighBits& t = m.bits == 5 ? kHighBits5 : kHighBits6;
    const uint8_t* at = row + high_group_at(m.bits, m.columns, b);
    uint64_t word = 0;
    // An Int5 group is only 4 bytes. With 128 columns the row is 64 + 16 = 80 bytes without
    // padding, so reading 8 bytes for block 3 at offset 76 would pass the row's end.
    std::memcpy(&word, at, m.bits == 5 ? 4 : 8);
    const __m128i group = _mm_cvtsi64_si128(int64_t(word));
    const __m128i pick[2] = {_mm_shuffle_epi8(group, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.byte.data()))),
                             _mm_shuffle_epi8(group, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.byte.data() + 16)))};
    const __m256i mask = _mm256_set1_epi32(int(t.mask));
    for (int v = 0; v < 4; ++v) {
      // Widening takes the low 8 bytes only, so odd vectors first move the upper half of their
      // pick down.
      __m128i bytes = v % 2 ? _mm_srli_si128(pick[v / 2], 8) : pick[v / 2];
      __m256i shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.shift.data() + 8 * v));
      __m256i high = _mm256_and_si256(_mm256_srlv_epi32(widen8(bytes), shift), mask);
      // The high bits stand above the nibble: in Int6, nibble 9 with high bits 2 is code 2 x 16 +
      // 9 = 41, which the offset of 32 below turns into weight 9.
      c[v] = _mm256_add_epi32(c[v], _mm256_slli_epi32(high, 4));
    }
  }
  const __m256i offset = _mm256_set1_epi32(1 << (m.bits - 1));
  for (int v = 0; v < 4; ++v) w[v] = _mm256_cvtepi32_ps(_mm256_sub_epi32(c[v], offset));
}

// R rows from r0: each block's z vectors are loaded once for all of them.
template <int R>
void rows_pass(const BlockMatrix& m, const float* z, uint64_t r0, uint64_t first, float* sums) {
  const uint64_t stride = block_row_stride(m.bits, m.columns);
  __m256 acc[R][2];
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (uint64_t b = 0; b < m.columns / 32; ++b) {
    const float* zb = z + 32 * b;
    const __m256 z0 = _mm256_loadu_ps(zb), z1 = _mm256_loadu_ps(zb + 8), z2 = _mm256_loadu_ps(zb + 16),
                 z3 = _mm256_loadu_ps(zb + 24);
    for (int r = 0; r < R; ++r) {
      __m256 w[4];
      lane_weights(m, m.codes.data() + (r0 + r) * stride, b, w);
      const __m256 s = _mm256_set1_ps(block_scale(m, r0 + r, b));
      // Lanes 16 to 23 fold into the accumulators of lanes 0 to 7. The scale comes last, fused
      // with the running sum; scaling the weights first would round differently.
      acc[r][0] = _mm256_fmadd_ps(_mm256_fmadd_ps(w[2], z2, _mm256_mul_ps(w[0], z0)), s, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(_mm256_fmadd_ps(w[3], z3, _mm256_mul_ps(w[1], z1)), s, acc[r][1]);
    }
  }
  for (int r = 0; r < R; ++r) {
    alignas(32) float lanes[16];
    _mm256_store_ps(lanes, acc[r][0]);
    _mm256_store_ps(lanes + 8, acc[r][1]);
    sums[r0 + r - first] = block_halving_tree(lanes);
  }
}

}  // namespace

// Takes rows in pairs and an odd last row alone: rows 0 to 4 run as passes at 0, 2 and 4.
void block_rows_avx2(const BlockMatrix& m, const float* z, uint64_t first, uint64_t end, float* sums) {
  uint64_t r = first;
  for (; r + 2 <= end; r += 2) rows_pass<2>(m, z, r, first, sums);
  if (r < end) rows_pass<1>(m, z, r, first, sums);
}

// Neurons are added in list order because float addition is not associative. An empty list leaves
// all outputs +0.
void block_add_avx2(const BlockMatrix& m, const HbEntry* neurons, uint64_t count, float* out) {
  const uint64_t stride = block_row_stride(m.bits, m.columns);
  std::memset(out, 0, m.columns * sizeof(float));
  // These first rows and the look-ahead in the loop request each entry once: of five, entries 0 to
  // 2 here, 3 at e = 0 and 4 at e = 1.
  for (uint64_t e = 0; e < count && e < 3; ++e) prefetch_block_row(m, neurons[e].neuron);
  for (uint64_t e = 0; e < count; ++e) {
    if (e + 3 < count) prefetch_block_row(m, neurons[e + 3].neuron);
    const uint32_t row = neurons[e].neuron;
    for (uint64_t b = 0; b < m.columns / 32; ++b) {
      const __m256 h = _mm256_set1_ps(neurons[e].value * block_scale(m, row, b));
      __m256 w[4];
      lane_weights(m, m.codes.data() + row * stride, b, w);
      for (int v = 0; v < 4; ++v) {
        float* o = out + 32 * b + 8 * v;
        _mm256_storeu_ps(o, _mm256_fmadd_ps(w[v], h, _mm256_loadu_ps(o)));
      }
    }
  }
}

}  // namespace pelk
