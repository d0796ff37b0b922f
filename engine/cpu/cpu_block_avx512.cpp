// The avx512 block members: 16-wide vectors, two per block holding lanes 0-15 and 16-31. Built
// with AVX-512F, AVX2 and FMA enabled for this file alone; run only where cpu_level_available
// says so. g++ 12's own AVX-512 header trips its uninitialised-value warnings (`__m512 __Y = __Y;`
// in the _mm512_undefined_* helpers it inlines); they are the header's, not this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstring>

#include "cpu/cpu_block_members.h"

namespace pelk {
namespace {

// The weights (code - 2^(bits - 1)) of block b of a row, lanes 0-15 and 16-31.
void lane_weights(const BlockMatrix& m, const uint8_t* row, uint64_t b, __m512 w[2]) {
  const __m128i nib = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + nibble_group_at(b)));
  const __m128i low4 = _mm_set1_epi8(15);
  // All 16 lanes of a nibble half widen in one step, so no byte shifts are needed. The mask after
  // the 16-bit shift removes the bits that came over from the neighbouring byte.
  __m512i c[2] = {_mm512_cvtepu8_epi32(_mm_and_si128(nib, low4)),
                  _mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(nib, 4), low4))};
  if (m.bits != 4) {
    const BlockHighBits& t = m.bits == 5 ? kHighBits5 : kHighBits6;
    uint64_t word = 0;
    // Copies exactly one group, 4 bytes for Int5, and leaves the rest of word zero; a fixed 8-byte
    // read could pass the end of an unpadded row.
    std::memcpy(&word, row + high_group_at(m.bits, m.columns, b), m.bits == 5 ? 4 : 8);
    const __m128i group = _mm_cvtsi64_si128(int64_t(word));
    const __m512i mask = _mm512_set1_epi32(int(t.mask));
    for (int v = 0; v < 2; ++v) {
      // The table names, for each lane, the byte of the group with its high bits. Its indices stay
      // below 8, so the shuffle reads only the loaded group.
      __m128i bytes = _mm_shuffle_epi8(group, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.byte.data() + 16 * v)));
      __m512i shift = _mm512_loadu_si512(t.shift.data() + 16 * v);
      __m512i high = _mm512_and_si512(_mm512_srlv_epi32(_mm512_cvtepu8_epi32(bytes), shift), mask);
      c[v] = _mm512_add_epi32(c[v], _mm512_slli_epi32(high, 4));
    }
  }
  // Centres the codes: 0 to 15 becomes -8 to 7 for Int4, and 0 to 63 becomes -32 to 31 for Int6.
  // Integers this small convert to float exactly.
  const __m512i offset = _mm512_set1_epi32(1 << (m.bits - 1));
  for (int v = 0; v < 2; ++v) w[v] = _mm512_cvtepi32_ps(_mm512_sub_epi32(c[v], offset));
}

// Sums R rows from r0 in one walk over the blocks, so they share each block's two z loads. Every
// row keeps its own accumulator, so its result does not depend on R.
template <int R>
void rows_pass(const BlockMatrix& m, const float* z, uint64_t r0, uint64_t first, float* sums) {
  const uint64_t stride = block_row_stride(m.bits, m.columns);
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (uint64_t b = 0; b < m.columns / 32; ++b) {
    const __m512 z0 = _mm512_loadu_ps(z + 32 * b), z1 = _mm512_loadu_ps(z + 32 * b + 16);
    for (int r = 0; r < R; ++r) {
      __m512 w[2];
      lane_weights(m, m.codes.data() + (r0 + r) * stride, b, w);
      const __m512 s = _mm512_set1_ps(block_scale(m, r0 + r, b));
      // One vector holds all 16 accumulators, and lane 16 + m is fused onto lane m's product
      // before the scale. Splitting a fused step into multiply and add would round once more and
      // could lose the scalar bits.
      acc[r] = _mm512_fmadd_ps(_mm512_fmadd_ps(w[1], z1, _mm512_mul_ps(w[0], z0)), s, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, acc[r]);
    // The index counts from first, the start of the whole call, and not from this pass's r0.
    sums[r0 + r - first] = block_halving_tree(lanes);
  }
}

}  // namespace

// Takes rows in fours and the rest singly: seven rows make one pass of four and three of one.
void block_rows_avx512(const BlockMatrix& m, const float* z, uint64_t first, uint64_t end, float* sums) {
  uint64_t r = first;
  for (; r + 4 <= end; r += 4) rows_pass<4>(m, z, r, first, sums);
  for (; r < end; ++r) rows_pass<1>(m, z, r, first, sums);
}

// Clears the output, then adds each neuron's row in list order, reading back what the neurons
// before it left. Changing the order of the list can change the rounding.
void block_add_avx512(const BlockMatrix& m, const HbEntry* neurons, uint64_t count, float* out) {
  const uint64_t stride = block_row_stride(m.bits, m.columns);
  std::memset(out, 0, m.columns * sizeof(float));
  for (uint64_t e = 0; e < count && e < 3; ++e) prefetch_block_row(m, neurons[e].neuron);
  for (uint64_t e = 0; e < count; ++e) {
    if (e + 3 < count) prefetch_block_row(m, neurons[e + 3].neuron);
    const uint32_t row = neurons[e].neuron;
    for (uint64_t b = 0; b < m.columns / 32; ++b) {
      // Value times scale is rounded once here, then fused with each weight; multiplying weight by
      // scale first would give other bits.
      const __m512 h = _mm512_set1_ps(neurons[e].value * block_scale(m, row, b));
      __m512 w[2];
      lane_weights(m, m.codes.data() + row * stride, b, w);
      for (int v = 0; v < 2; ++v) {
        float* o = out + 32 * b + 16 * v;
        _mm512_storeu_ps(o, _mm512_fmadd_ps(w[v], h, _mm512_loadu_ps(o)));
      }
    }
  }
}

}  // namespace pelk
