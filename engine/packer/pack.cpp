/*
 * Turns matrices of bf16 weights into packed forms and back. The exact forms (mma, compact mma,
 * mma12, i4x) are decoded again while packing and give nothing when a bit differs. The quantised
 * block and row forms get a scale and 32 codes per group from quantize_group, and a layout writer
 * then spreads the code bits over words. emit_layout packs for a named layout, checks a quantised
 * result, writes the decoded values back into the caller's weights and hands out the byte arrays
 * as named members; decode_any_pack picks a decoder from the mma12 flag and the form byte. AVX2
 * and scalar paths hang on one process-wide switch and have to agree to the bit.
 */
#include "packer/pack.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "packer/lossy_block.h"
#include "packer/mma_block.h"

// Words go in and out of the byte arrays by memcpy with no byte swap, and the AVX2 paths store
// whole vectors, so the byte order of the machine is the byte order of the format.
static_assert(std::endian::native == std::endian::little, "the pack formats are little-endian in memory");

// The quantisers and decoders must round every f32 operation on its own, the same
// on every compiler and target: no fused multiply-adds.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace pelk {

namespace {

using mma::load_u32;

inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

using mma::ceil_div;

// rows * columns without overflow, or nothing.
std::optional<uint64_t> checked_count(uint64_t rows, uint64_t columns) {
  uint64_t n;
  if (__builtin_mul_overflow(rows, columns, &n)) return std::nullopt;
  return n;
}

// Throws where block_shape_ok returns false. Rows in 64s and columns in 16s make the count a
// multiple of 1024, so the later division into blocks leaves nothing over. A count of zero passes
// and gives a pack without blocks.
void require_mma_shape(size_t n, uint64_t rows, uint64_t columns) {
  auto count = checked_count(rows, columns);
  if (!count || *count != n || rows % 64 != 0 || columns % 16 != 0) throw PackFault(kNotThisLayout);
}

// Tile geometry and block byte places, shared with the GPU kernels.
using mma::level1_code;
using mma::mantissa_byte;
using mma::mma12_low_byte;
using mma::tile_column;
using mma::tile_origin;
using mma::tile_row;

using mma::read_bits;

// Only sets bits, so the range must be zero beforehand. The lowest bit of v goes first: with bit =
// 18, bit 0 of v lands in byte 2 at bit 2.
inline void write_bits(uint8_t* bytes, uint64_t bit, unsigned count, uint32_t v) {
  for (unsigned i = 0; i < count; ++i) {
    if ((v >> i) & 1) {
      uint64_t b = bit + i;
      bytes[b >> 3] |= uint8_t(1u << (b & 7));
    }
  }
}

bool all_finite(std::span<const uint16_t> w) {
  // Four values a step in one 64-bit word: a field's exponent bits are all set exactly when
  // adding 0x0080 to them carries into the field's top bit (no carry leaves the field).
  constexpr uint64_t kExponents = 0x7F807F807F807F80ull, kCarry = 0x0080008000800080ull,
                     kTops = 0x8000800080008000ull;
  size_t n = w.size(), i = 0;
  uint64_t infinite = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t four;
    std::memcpy(&four, w.data() + i, 8);
    // An infinity gives 0x7F80 + 0x0080 = 0x8000, which sets the field's top bit; the largest
    // finite exponent gives 0x7F00 + 0x0080 = 0x7F80, which does not. Signs are masked off before
    // the sum, so a negative weight is not taken for an infinite one.
    infinite |= ((four & kExponents) + kCarry) & kTops;
  }
  for (; i < n; ++i) infinite |= uint64_t(!bf16_is_finite(w[i]));
  return infinite == 0;
}

}  // namespace

// ---- the processor's paths --------------------------------------------------------

namespace {

bool processor_has_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// -1 until first asked: no order of static initialisers to rely on.
std::atomic<int> avx2_paths{-1};

}  // namespace

// Asks the processor on the first call and keeps the answer. Two threads that both find -1 work
// out the same answer, and no other data hangs on the flag, so relaxed order is used.
bool codec_avx2() {
  int on = avx2_paths.load(std::memory_order_relaxed);
  if (on < 0) {
    on = processor_has_avx2() ? 1 : 0;
    avx2_paths.store(on, std::memory_order_relaxed);
  }
  return on == 1;
}

// Turning the paths on where the processor lacks AVX2 leaves them off, so a caller can ask without
// testing first. The setting holds for the whole process, encoders and decoders alike.
void use_codec_avx2(bool on) { avx2_paths.store(on && processor_has_avx2() ? 1 : 0, std::memory_order_relaxed); }

// ---- shared pieces --------------------------------------------------------------

std::array<uint64_t, 256> exponent_histogram(std::span<const uint16_t> weights) {
  // One table for each place in a step of four: neighbouring weights often share an exponent, and
  // with separate tables an increment need not wait for the one before it on the same counter. The
  // sum at the end gives the counts a single table would.
  std::array<std::array<uint64_t, 256>, 4> part{};
  size_t n = weights.size(), i = 0;
  const uint16_t* w = weights.data();
  for (; i + 4 <= n; i += 4) {
    ++part[0][bf16_exponent(w[i])];
    ++part[1][bf16_exponent(w[i + 1])];
    ++part[2][bf16_exponent(w[i + 2])];
    ++part[3][bf16_exponent(w[i + 3])];
  }
  for (; i < n; ++i) ++part[0][bf16_exponent(w[i])];
  std::array<uint64_t, 256> counts{};
  for (int x = 0; x < 256; ++x) counts[x] = part[0][x] + part[1][x] + part[2][x] + part[3][x];
  return counts;
}

// Finds w such that the exponents 2w to 2w + 15 cover the most weights. The window moves in steps
// of two because mma12 keeps the lowest exponent bit in its low byte and codes only the top seven
// bits, as an offset 0..7 from w. The last window, w = 120, ends at 255, the end of the table. On
// a tie the lowest w stays, as the comparison is strict.
uint32_t choose_exponent_window(const std::array<uint64_t, 256>& counts) {
  uint32_t best_w = 0;
  uint64_t best = 0;
  for (uint32_t w = 0; w <= 120; ++w) {
    uint64_t sum = 0;
    for (uint32_t x = 2 * w; x < 2 * w + 16; ++x) sum += counts[x];
    if (w == 0 || sum > best) {
      best = sum;
      best_w = w;
    }
  }
  return best_w;
}

// The ten exponents with the highest counts, commonest first. pack_mma_counted gives ranks 0..2 a
// level-1 code, 3..5 a level-2 code and 6..9 a level-3 code. When fewer than ten exponents occur,
// ones with a count of zero fill the last places; the entries are distinct in any case, which the
// level-1 encoders need.
std::array<uint8_t, 10> rank_exponents(const std::array<uint64_t, 256>& counts) {
  std::array<uint8_t, 256> order;
  for (int x = 0; x < 256; ++x) order[x] = uint8_t(x);
  sort_exponents(order, [&](uint8_t a, uint8_t b) { return counts[a] > counts[b]; });
  std::array<uint8_t, 10> top;
  std::copy_n(order.begin(), 10, top.begin());
  return top;
}

// Distances from a tile's first weight to its 1024 values, in block order. They depend on the row
// length alone, so one table serves the whole matrix.
std::array<uint64_t, 1024> tile_offsets(uint64_t columns) {
  std::array<uint64_t, 1024> t;
  for (uint32_t p = 0; p < 1024; ++p) t[p] = tile_row(p) * columns + tile_column(p);
  return t;
}

// Undoes the header that pack_mma_counted writes: three exponents in h0, three in h1 and four in
// h2. The top bytes of h0 and h1 are skipped because they hold the form and a filler, not
// exponents.
std::array<uint8_t, 10> mma_exponents(uint32_t h0, uint32_t h1, uint32_t h2) {
  return {uint8_t(h0), uint8_t(h0 >> 8), uint8_t(h0 >> 16), uint8_t(h1), uint8_t(h1 >> 8),
          uint8_t(h1 >> 16), uint8_t(h2), uint8_t(h2 >> 8), uint8_t(h2 >> 16), uint8_t(h2 >> 24)};
}

// ---- mma form -------------------------------------------------------------------

namespace {

// The matrix offsets of a tile can pass 32 bits for wide matrices; offsets are
// kept relative to the tile's origin and the row step folded in 64 bits.
struct TileGather {
  std::array<uint64_t, 1024> offset;
  explicit TileGather(uint64_t columns) : offset(tile_offsets(columns)) {}
  // No bounds are checked here or in scatter. The caller must have matched the shape against the
  // matrix first, so that origin plus the largest offset stays inside it.
  void gather(const uint16_t* w, uint64_t origin, uint16_t* out) const {
    for (uint32_t p = 0; p < 1024; ++p) out[p] = w[origin + offset[p]];
  }
  void scatter(const uint16_t* in, uint64_t origin, uint16_t* w) const {
    for (uint32_t p = 0; p < 1024; ++p) w[origin + offset[p]] = in[p];
  }
};

}  // namespace

#if defined(__x86_64__)
namespace {

// The decode of a full block in the steps of mma::decode_block, levels 1 and the values
// sixteen at a time; the escapes are resolved by the shared code.
__attribute__((target("avx2"))) bool decode_mma_block_avx2(const uint8_t* block, const uint8_t* stream, uint64_t len,
                                                           const mma::Exponents& x, uint16_t* out) {
  mma::Scratch t;
  // The byte shuffle serves as a lookup from code to exponent. Code 3 finds a zero, which stands
  // in until the escapes are resolved. Both halves of the table are alike because the shuffle
  // works within each 128-bit half.
  const __m256i table = _mm256_setr_epi8(char(x.e[0]), char(x.e[1]), char(x.e[2]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         char(x.e[0]), char(x.e[1]), char(x.e[2]), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14), three = _mm256_set1_epi32(3);
  const __m256i to_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  uint32_t f = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    // The words of the even runs come first, then those of the odd runs: run 5 has j = 2 and h =
    // 1, so its codes are in word 34.
    const uint32_t word = mma::load_u32(block + 4 * ((i >> 1) + 32 * (i & 1)));
    // Codes 0..7 and 8..15 of the word, one per 32-bit lane, as exponents in bytes 0..3 of
    // each 128-bit half.
    const __m256i w = _mm256_set1_epi32(int(word));
    const __m256i lo = _mm256_and_si256(_mm256_srlv_epi32(w, shifts), three);
    const __m256i hi = _mm256_and_si256(_mm256_srlv_epi32(_mm256_srli_epi32(w, 16), shifts), three);
    const __m256i e_lo = _mm256_shuffle_epi8(table, _mm256_shuffle_epi8(lo, to_bytes));
    const __m256i e_hi = _mm256_shuffle_epi8(table, _mm256_shuffle_epi8(hi, to_bytes));
    // Lanes 0 and 4 carry the exponents of codes 0..3 and 4..7; joined they make eight bytes in
    // position order. The rest of each vector is left over from the shuffles and is not read.
    const uint64_t first8 = uint32_t(_mm256_extract_epi32(e_lo, 0)) | uint64_t(uint32_t(_mm256_extract_epi32(e_lo, 4))) << 32;
    const uint64_t next8 = uint32_t(_mm256_extract_epi32(e_hi, 0)) | uint64_t(uint32_t(_mm256_extract_epi32(e_hi, 4))) << 32;
    std::memcpy(t.exponent + 16 * i, &first8, 8);
    std::memcpy(t.exponent + 16 * i + 8, &next8, 8);
    // A code of 3 has both bits set, so word & (word >> 1) keeps the lower bit of such a pair, and
    // the mask drops matches that straddle two codes. For the word 0x0D (codes 1, 3): 0x0D & 0x06
    // = 0x04, bit 2, so position 1 is an escape. Escapes are listed in ascending position, the
    // order in which the stream holds them.
    for (uint32_t mask = word & (word >> 1) & 0x55555555u; mask; mask &= mask - 1)
      t.escapes[f++] = uint16_t(16 * i + (uint32_t(__builtin_ctz(mask)) >> 1));
  }
  // Has to run before the value loop, which reads the exponent bytes. On failure out has not been
  // touched yet.
  if (!mma::resolve_escapes(stream, len, x, t.escapes, f, t.cls, t.exponent)) return false;
  const __m256i low7 = _mm256_set1_epi16(0x7F), one = _mm256_set1_epi16(1);
  for (uint32_t run = 0; run < 64; ++run) {
    const uint32_t j = run >> 1, h = run & 1, first = 16 * run;
    const __m256i bytes = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + (h ? 768 : 256) + 16 * j)));
    // 0xB1 swaps the two lanes of each neighbouring pair, because a value's sign is kept in bit 0
    // of its neighbour's byte.
    const __m256i partner = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(bytes, 0xB1), 0xB1);
    const __m256i exps = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.exponent + first)));
    // Joins sign, exponent and mantissa. With a byte of 0x80, an exponent of 127 and bit 0 set in
    // the partner's byte, the result is 0x8000 | 0x3F80 | 0x40 = 0xBFC0, which is -1.5.
    const __m256i v = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(partner, one), 15),
                                                      _mm256_slli_epi16(exps, 7)),
                                      _mm256_and_si256(_mm256_srli_epi16(bytes, 1), low7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + first), v);
  }
  return true;
}

}  // namespace
#endif

// Refuses a block shorter than a full one before reading from it, then takes the path the switch
// selects. The stream goes along with its length, and out needs room for 1024 values.
bool decode_mma_block(std::span<const uint8_t> block, std::span<const uint8_t> stream,
                      const std::array<uint8_t, 10>& exps, uint16_t* out) {
  if (block.size() < mma::kFullBlockBytes) return false;
  mma::Exponents x;
  std::copy(exps.begin(), exps.end(), x.e);
#if defined(__x86_64__)
  if (codec_avx2()) return decode_mma_block_avx2(block.data(), stream.data(), stream.size(), x, out);
#endif
  mma::Scratch scratch;
  return mma::decode_block(block.data(), false, stream.data(), stream.size(), x, out, scratch);
}

namespace {

// Level 1 of an mma block: the 2-bit codes (0..2 for the three commonest exponents e0..e2,
// 3 for an escape) and the sign-and-mantissa bytes. Positions 32j + 16h .. 32j + 16h + 15
// (run 2j + h) share one code word (j, or 32 + j for h = 1) and one run of 16 bytes.
void encode_level1_scalar(const uint16_t* src, uint32_t e0, uint32_t e1, uint32_t e2, uint8_t* blk) {
  for (uint32_t run = 0; run < 64; ++run) {
    const uint32_t j = run >> 1, h = run & 1;
    const uint16_t* v = src + 16 * run;
    uint8_t* bytes = blk + (h ? 768 : 256) + 16 * j;
    uint32_t word = 0;
    for (uint32_t k = 0; k < 16; ++k) {
      uint32_t e = bf16_exponent(v[k]);
      // The three exponents are distinct, so the order of the tests does not matter and the AVX2
      // path can work out the two code bits apart.
      uint32_t code = e == e0 ? 0 : e == e1 ? 1 : e == e2 ? 2 : 3;
      word |= code << (2 * k);
      // The mantissa takes bits 7..1, and bit 0 takes the sign of the other value of the pair, k ^
      // 1. For the pair 0x3FC0, 0xBF80 the bytes are 0x81 and 0x00: the second value's sign sits
      // in the first byte.
      bytes[k] = uint8_t(((v[k] & 0x7F) << 1) | ((v[k ^ 1] >> 15) & 1));
    }
    store_u32(blk + 4 * (h ? 32 + j : j), word);
  }
}

#if defined(__x86_64__)
// The same, a run of sixteen values at a time.
__attribute__((target("avx2"))) void encode_level1_avx2(const uint16_t* src, uint32_t e0, uint32_t e1,
                                                         uint32_t e2, uint8_t* blk) {
  const __m256i x0 = _mm256_set1_epi16(short(e0)), x1 = _mm256_set1_epi16(short(e1)),
                x2 = _mm256_set1_epi16(short(e2)), ff = _mm256_set1_epi16(0xFF), low7 = _mm256_set1_epi16(0x7F);
  for (uint32_t run = 0; run < 64; ++run) {
    const uint32_t j = run >> 1, h = run & 1;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16 * run));
    const __m256i e = _mm256_and_si256(_mm256_srli_epi16(v, 7), ff);
    const __m256i m0 = _mm256_cmpeq_epi16(e, x0), m1 = _mm256_cmpeq_epi16(e, x1), m2 = _mm256_cmpeq_epi16(e, x2);
    // At most one of m0, m1 and m2 is set in a lane. The low code bit is then m1 or none and the
    // high bit m2 or none, which gives 0, 1, 2 and 3 for e0, e1, e2 and an escape.
    const __m256i none = _mm256_andnot_si256(_mm256_or_si256(_mm256_or_si256(m0, m1), m2), _mm256_set1_epi16(-1));
    // Each 16-bit lane gives two mask bits, 2k and 2k + 1: bit 0 of the code from the first,
    // bit 1 from the second.
    const uint32_t lo = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(m1, none)));
    const uint32_t hi = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(m2, none)));
    store_u32(blk + 4 * (h ? 32 + j : j), (lo & 0x55555555u) | (hi & 0xAAAAAAAAu));
    const __m256i partner = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1);
    const __m256i bytes = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(v, low7), 1),
                                          _mm256_srli_epi16(partner, 15));
    // The pack works within each 128-bit half and is given the same vector twice, so the sixteen
    // wanted bytes are in quarters 0 and 2; 0x08 brings these together in the low half.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(bytes, bytes), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + (h ? 768 : 256) + 16 * j), _mm256_castsi256_si128(packed));
  }
}
#endif

// Either path fills the whole block of 1280 bytes: 64 code words in the first 256 bytes and 1024
// value bytes after them. pack_mma_counted reads the code words back to find the escapes, so this
// has to come first.
void encode_level1(const uint16_t* src, uint32_t e0, uint32_t e1, uint32_t e2, uint8_t* blk) {
#if defined(__x86_64__)
  if (codec_avx2()) return encode_level1_avx2(src, e0, e1, e2, blk);
#endif
  encode_level1_scalar(src, e0, e1, e2, blk);
}

// The mma form from the exponent histogram of the weights.
std::optional<PackedMatrix> pack_mma_counted(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns,
                                             const std::array<uint64_t, 256>& counts) {
  require_mma_shape(weights.size(), rows, columns);
  auto exps = rank_exponents(counts);
  std::array<uint8_t, 256> rank;
  // Rank 10 marks an exponent outside the ten commonest; a weight with such an exponent becomes a
  // patch record.
  rank.fill(10);
  for (uint8_t i = 0; i < 10; ++i) rank[exps[i]] = i;
  const uint32_t e0 = exps[0], e1 = exps[1], e2 = exps[2];

  uint64_t blocks = weights.size() / 1024;
  PackedMatrix pm;
  pm.rows = rows;
  pm.columns = columns;
  pm.data.assign(blocks * 1280, 0);
  // The escape bytes start with 128 zeros, so the first block's stream begins at 128 and not at 0.
  // check_mma_offsets refuses a first offset below that.
  pm.second.assign(128, 0);
  pm.third.reserve(blocks + 1);
  TileGather tiles(columns);
  uint16_t src[1024], back[1024];
  uint16_t esc_pos[1024];
  uint8_t level3[1024];
  uint32_t patches[1024];
  std::vector<uint8_t> stream;
  stream.reserve(4096);
  for (uint64_t bi = 0; bi < blocks; ++bi) {
    tiles.gather(weights.data(), tile_origin(bi, columns), src);
    uint8_t* blk = pm.data.data() + bi * 1280;
    encode_level1(src, e0, e1, e2, blk);
    uint32_t f = 0;
    for (uint32_t run = 0; run < 64; ++run) {
      const uint32_t word = load_u32(blk + 4 * ((run >> 1) + 32 * (run & 1)));
      for (uint32_t mask = word & (word >> 1) & 0x55555555u; mask; mask &= mask - 1)
        esc_pos[f++] = uint16_t(16 * run + (uint32_t(__builtin_ctz(mask)) >> 1));
    }
    // Escape by escape: level-2 codes, level-3 codes and patch records.
    uint32_t t = 0, gcount = 0;
    // Level-2 codes take two bits each and fill whole words of sixteen: 17 escapes need 8 bytes.
    uint64_t class_bytes = 4 * ceil_div(f, 16);
    uint8_t level2[1024];
    for (uint32_t i = 0; i < f; ++i) {
      uint32_t e = bf16_exponent(src[esc_pos[i]]);
      uint32_t r = rank[e];
      // Ranks 0..2 cannot turn up here, since level 1 has coded them, so r - 3 is 0, 1 or 2.
      if (r <= 5) {
        level2[i] = uint8_t(r - 3);
      } else if (r <= 9) {
        level2[i] = 3;
        level3[t++] = uint8_t(r - 6);
      } else {
        // The 0 is a filler; the exponent itself goes into the patch record.
        level2[i] = 0;
        // A record is 18 bits: the number of the escape in the low ten, not its position in the
        // block, and the exponent in the eight above. Escape 5 with exponent 200 gives 5 + 200 *
        // 1024 = 204805.
        patches[gcount++] = i | (e << 10);
      }
    }
    // The stream holds the level-3 codes first, then the patches, each part rounded up to whole
    // bytes, and the level-2 words last. A reader finds the level-2 words by counting back from
    // the end, and from them learns how long the level-3 part is.
    uint64_t l3_bytes = ceil_div(2 * uint64_t(t), 8);
    uint64_t patch_bytes = ceil_div(18 * uint64_t(gcount), 8);
    uint64_t len = l3_bytes + patch_bytes + class_bytes;
    stream.assign(len, 0);
    for (uint32_t m = 0; m < t; ++m) stream[m >> 2] |= uint8_t(level3[m] << (2 * (m & 3)));
    for (uint32_t g = 0; g < gcount; ++g) write_bits(stream.data(), 8 * l3_bytes + 18 * uint64_t(g), 18, patches[g]);
    for (uint32_t i = 0; i < f; ++i) {
      // Words of sixteen codes run backwards from the end of the stream, while the bytes within a
      // word run forwards. With len = 20, escape 21 is in byte 20 - 4 - 4 + 1 = 13, at bit 2.
      uint64_t at = len - 4 - 4 * (i >> 4) + ((i >> 2) & 3);
      stream[at] |= uint8_t(level2[i] << (2 * (i & 3)));
    }
    uint64_t offset = pm.second.size();
    // The bit at which the stream starts within its 32-bit word; the limits on the level-3 and
    // patch parts below are counted from that word's start. The resulting flag travels in the top
    // bit of the block's offset, which the decoders here mask off and pack_mma counts when it
    // chooses a form.
    uint64_t b0 = 8 * (offset % 4);
    bool slow = f > 512 || gcount > 32 || 2 * uint64_t(t) + b0 >= 960 ||
                (gcount > 0 && b0 + 8 * l3_bytes + 18 * uint64_t(gcount - 1) >= 992);
    // Bit 31 of an offset belongs to the flag. The limit also leaves room for the bytes appended
    // after the last stream: 0x7FFFFEFF + 256 = 0x7FFFFFFF.
    if (offset + len > 0x7FFFFEFFull) throw PackFault(kTooLargeToPack);
    pm.second.insert(pm.second.end(), stream.begin(), stream.end());
    pm.third.push_back(uint32_t(offset) | (slow ? 0x80000000u : 0u));
    // Prove the block.
    if (!decode_mma_block({blk, 1280}, stream, exps, back)) return std::nullopt;
    if (std::memcmp(back, src, sizeof src) != 0) return std::nullopt;
  }
  // One entry more than there are blocks, without a flag: the end of the last stream. It is taken
  // before the 256 zero bytes are added, so the padding belongs to no block.
  pm.third.push_back(uint32_t(pm.second.size()));
  pm.second.resize(pm.second.size() + 256, 0);
  // The ten exponents go out three, three and four to a word, in rank order, for mma_exponents to
  // read. The order counts, because the codes in the blocks are ranks and not exponents.
  pm.h0 = exps[0] | uint32_t(exps[1]) << 8 | uint32_t(exps[2]) << 16 | uint32_t(kFormMma) << 24;
  pm.h1 = exps[3] | uint32_t(exps[4]) << 8 | uint32_t(exps[5]) << 16 | 0xFFu << 24;
  pm.h2 = exps[6] | uint32_t(exps[7]) << 8 | uint32_t(exps[8]) << 16 | uint32_t(exps[9]) << 24;
  return pm;
}

}  // namespace

std::optional<PackedMatrix> pack_mma_blocks(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns) {
  return pack_mma_counted(weights, rows, columns, exponent_histogram(weights));
}

namespace {

// Shape and table checks common to the mma decoders; the block count on success.
std::optional<uint64_t> mma_blocks(const PackView& pack, std::span<uint16_t> out, uint64_t block_bytes) {
  auto n = checked_count(pack.rows, pack.columns);
  if (!n || *n != out.size() || pack.rows % 64 != 0 || pack.columns % 16 != 0) return std::nullopt;
  uint64_t blocks = *n / 1024;
  // Division and remainder stand in for a product, which could overflow where these cannot. The
  // next test wants one offset more than there are blocks, so that entry b + 1 can be read for the
  // last block too.
  if (pack.data.size() / block_bytes != blocks || pack.data.size() % block_bytes != 0) return std::nullopt;
  if (pack.third.size() != blocks + 1) return std::nullopt;
  return blocks;
}

}  // namespace

// Each pair of offsets is checked against the escape bytes before a stream is cut out. Blocks
// ahead of a bad one have been scattered by then, so out can be partly written when the result is
// false.
bool decode_mma_pack(const PackView& pack, std::span<uint16_t> out) {
  if (pack.mma12 || pack.form() != kFormMma) return false;
  auto blocks = mma_blocks(pack, out, 1280);
  if (!blocks) return false;
  auto exps = mma_exponents(pack.h0, pack.h1, pack.h2);
  TileGather tiles(pack.columns);
  uint16_t vals[1024];
  for (uint64_t b = 0; b < *blocks; ++b) {
    uint64_t lo = pack.third[b] & 0x7FFFFFFFu, hi = pack.third[b + 1] & 0x7FFFFFFFu;
    if (lo > hi || hi > pack.second.size()) return false;
    if (!decode_mma_block(pack.data.subspan(b * 1280, 1280), pack.second.subspan(lo, hi - lo), exps, vals))
      return false;
    tiles.scatter(vals, tile_origin(b, pack.columns), out.data());
  }
  return true;
}

// Checks the offsets and the length of every escape stream from the codes alone, without working
// out a weight. The order of the tests matters: the sizes come before any offset is read, and the
// offsets before any escape byte.
bool check_mma_offsets(std::span<const uint8_t> data, std::span<const uint8_t> escapes,
                       std::span<const uint32_t> offsets) {
  if (data.size() % 1280 != 0) return false;
  uint64_t blocks = data.size() / 1280;
  if (offsets.size() != blocks + 1) return false;
  if (offsets[blocks] & 0x80000000u) return false;
  if ((offsets[0] & 0x7FFFFFFFu) < 128) return false;
  for (uint64_t b = 1; b <= blocks; ++b)
    if ((offsets[b] & 0x7FFFFFFFu) < (offsets[b - 1] & 0x7FFFFFFFu)) return false;
  // With the offsets rising and the last one inside the escapes, every stream looked at below lies
  // inside them as well. The 256 bytes are the padding that the packer appends.
  if (escapes.size() < uint64_t(offsets[blocks]) + 256) return false;
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* blk = data.data() + b * 1280;
    uint64_t lo = offsets[b] & 0x7FFFFFFFu, hi = offsets[b + 1] & 0x7FFFFFFFu;
    uint64_t len = hi - lo;
    const uint8_t* s = escapes.data() + lo;
    uint32_t f = 0;
    for (uint32_t p = 0; p < 1024; ++p) f += level1_code(blk, p) == 3;
    uint64_t class_bytes = 4 * ceil_div(f, 16);
    // Without this the place of a level-2 code, counted back from the end of the stream, could
    // fall before its start.
    if (len < class_bytes) return false;
    uint32_t class3 = 0;
    for (uint32_t e = 0; e < f; ++e) {
      uint64_t at = len - 4 - 4 * (e >> 4) + ((e >> 2) & 3);
      // Only a level-2 code of 3 leads on to a level-3 code, so their number fixes the length of
      // the level-3 part.
      class3 += ((s[at] >> (2 * (e & 3))) & 3) == 3;
    }
    uint64_t left = len - class_bytes, l3 = ceil_div(2 * uint64_t(class3), 8);
    if (left < l3) return false;
    uint64_t g = left - l3;
    // What remains must be whole 18-bit records rounded up to a byte. Nine bytes hold four records
    // in exactly 72 bits and pass; four bytes hold one record, which needs only three bytes, and
    // fail.
    if (ceil_div(18 * ((8 * g) / 18), 8) != g) return false;
  }
  return true;
}

// ---- compact mma ------------------------------------------------------------------

std::optional<PackedMatrix> expand_mma_pack(const PackView& pack) {
  if (pack.mma12 || pack.form() != kFormMmaCompact) return std::nullopt;
  auto n = checked_count(pack.rows, pack.columns);
  if (!n) return std::nullopt;
  uint64_t blocks = *n / 1024;
  // Only the number of values is used here. The limits on rows and columns are left to
  // decode_mma_pack, which both callers in this code run on the result.
  if (pack.data.size() != blocks * 768) return std::nullopt;
  PackedMatrix pm;
  pm.data.resize(blocks * 1280);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* in = pack.data.data() + b * 768;
    uint8_t* out = pm.data.data() + b * 1280;
    std::memcpy(out, in, 256);
    for (uint32_t i = 0; i < 512; ++i) {
      // One byte carries the sign bit and the top three mantissa bits of two value bytes: the
      // first in the low half, the second in the high half. 0x94 opens into 0x40 and 0x81.
      uint8_t h = in[256 + i];
      out[256 + 2 * i] = uint8_t((h & 0x01) | ((h << 4) & 0xE0));
      out[257 + 2 * i] = uint8_t(((h >> 4) & 0x01) | (h & 0xE0));
    }
  }
  pm.second.assign(pack.second.begin(), pack.second.end());
  pm.third.assign(pack.third.begin(), pack.third.end());
  pm.rows = pack.rows;
  pm.columns = pack.columns;
  // Only the form byte changes. The exponents, the code words, the escapes and their offsets mean
  // the same in both forms.
  pm.h0 = (pack.h0 & 0x00FFFFFFu) | uint32_t(kFormMma) << 24;
  pm.h1 = pack.h1;
  pm.h2 = pack.h2;
  return pm;
}

// For weights whose low four mantissa bits are clear; a finite weight with one of them set gives
// nothing. A NaN may have them, but the short bytes cannot hold it, so the plain mma form is
// returned and the form byte of the result tells which one it is.
std::optional<PackedMatrix> pack_mma_fp8(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns) {
  require_mma_shape(weights.size(), rows, columns);
  bool low_bits_anywhere = false;
  for (uint16_t v : weights) {
    if (v & 0x000F) {
      if (bf16_is_finite(v)) return std::nullopt;
      low_bits_anywhere = true;
    }
  }
  auto mma = pack_mma_blocks(weights, rows, columns);
  if (!mma || low_bits_anywhere) return mma;
  uint64_t blocks = weights.size() / 1024;
  std::vector<uint8_t> compact(blocks * 768);
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint8_t* in = mma->data.data() + b * 1280;
    uint8_t* out = compact.data() + b * 768;
    std::memcpy(out, in, 256);
    for (uint32_t i = 0; i < 512; ++i) {
      uint8_t t = in[256 + 2 * i], u = in[257 + 2 * i];
      // Bits 1..4 of a value byte are the low four mantissa bits, which have no place in half a
      // byte.
      if ((t | u) & 0x1E) return std::nullopt;
      out[256 + i] = uint8_t((t & 0x01) | ((t >> 4) & 0x0E) | (u & 0xE0) | ((u << 4) & 0x10));
    }
  }
  mma->data = std::move(compact);
  mma->h0 = (mma->h0 & 0x00FFFFFFu) | uint32_t(kFormMmaCompact) << 24;
  // The mma form was proved before its bytes were halved, so the halved bytes get a proof of their
  // own: expand, decode and compare with the weights.
  auto expanded = expand_mma_pack(mma->view());
  if (!expanded) return std::nullopt;
  std::vector<uint16_t> back(weights.size());
  if (!decode_mma_pack(expanded->view(), back)) return std::nullopt;
  if (!std::equal(back.begin(), back.end(), weights.begin())) return std::nullopt;
  return mma;
}

// ---- old saves ------------------------------------------------------------------

namespace {

bool decode_mma_block_v1(const uint8_t* b, std::span<const uint8_t> stream, const mma::Exponents& exps,
                         uint16_t* out) {
  mma::Scratch scratch;
  return mma::decode_block_old(b, stream.data(), stream.size(), exps, out, scratch);
}

}  // namespace

// These packs have 0xFF in the top byte of all three header words in place of a form, and their
// offsets carry no flag, so a set bit 31 is an error here and is not masked off. decode_any_pack
// does not lead here; a caller has to know that the pack is an old one.
bool decode_mma_pack_v1(const PackView& pack, std::span<uint16_t> out) {
  if ((pack.h0 >> 24) != 0xFF || (pack.h1 >> 24) != 0xFF || (pack.h2 >> 24) != 0xFF) return false;
  auto blocks = mma_blocks(pack, out, 1280);
  if (!blocks) return false;
  mma::Exponents exps = mma::exponents_of(pack.h0, pack.h1, pack.h2);  // the first nine are read
  TileGather tiles(pack.columns);
  uint16_t vals[1024];
  for (uint64_t b = 0; b < *blocks; ++b) {
    uint32_t lo = pack.third[b], hi = pack.third[b + 1];
    if ((lo & 0x80000000u) || (hi & 0x80000000u) || lo > hi || hi > pack.second.size()) return false;
    if (!decode_mma_block_v1(pack.data.data() + b * 1280, pack.second.subspan(lo, hi - lo), exps, vals))
      return false;
    tiles.scatter(vals, tile_origin(b, pack.columns), out.data());
  }
  return true;
}

// ---- mma12 ----------------------------------------------------------------------

void decode_mma12_block(std::span<const uint8_t> block, std::span<const uint8_t> exceptions, uint32_t hb,
                        uint16_t* out) {
  uint8_t high[mma::kBlockValues];
  mma::decode_mma12_block(block.data(), exceptions.data(), exceptions.size() / 4, hb, out, high);
}

namespace {

// An mma12 block's bytes, its exceptions appended to exc in ascending position: the top
// seven exponent bits of a value within hb .. hb + 7 are an offset, any other an exception.
void encode_mma12_scalar(const uint16_t* src, uint32_t hb, uint8_t* blk, std::vector<uint32_t>& exc) {
  uint8_t offset[1024];
  for (uint32_t p = 0; p < 1024; ++p) {
    uint32_t top = (src[p] >> 8) & 0x7F;  // the top seven exponent bits
    if (top >= hb && top - hb <= 7) {
      offset[p] = uint8_t(top - hb);
    } else {
      offset[p] = 0;
      // The record holds the exponent bits as a difference by xor, since offset 0 stands for hb
      // itself. With hb = 60, a top of 63 is offset 3, while a top of 70 is stored as offset 0 and
      // the record (70 ^ 60) << 16 | p, where 70 ^ 60 = 122; xor with 60 gives 70 back.
      exc.push_back(((top ^ hb) << 16) | p);
    }
    // The low byte holds the lowest exponent bit and the seven mantissa bits, kept as they are for
    // exceptions too.
    blk[mma12_low_byte(p)] = uint8_t(src[p]);
  }
  for (uint32_t g = 0; g < 32; ++g) {
    for (uint32_t q = 0; q < 4; ++q) {
      for (uint32_t s = 0; s < 4; ++s) {
        uint32_t base = 32 * g + 8 * q;
        // Each byte holds the offset and sign of p1, the sign of p2 and the offset of p3, where p2
        // and p3 are neighbours in the second four. For g = 0, q = 0, s = 3 these are positions 3,
        // 7 and 4. Offsets are at most 7, so they fit the three bits between the signs.
        uint32_t p1 = base + s, p2 = base + 4 + s, p3 = base + 4 + ((s + 1) & 3);
        blk[16 * g + 4 * q + s] = uint8_t(offset[p1] | ((src[p1] >> 15) << 7) | ((src[p2] >> 15) << 3) |
                                          (offset[p3] << 4));
      }
    }
  }
}

#if defined(__x86_64__)
// The same, a group of 32 values at a time.
__attribute__((target("avx2"))) void encode_mma12_avx2(const uint16_t* src, uint32_t hb, uint8_t* blk,
                                                        std::vector<uint32_t>& exc) {
  const __m256i base = _mm256_set1_epi16(short(hb)), top7 = _mm256_set1_epi16(0x7F), low8 = _mm256_set1_epi16(0xFF),
                beyond = _mm256_set1_epi16(~7);
  // Byte 4q + s of a lane's eight from positions 8q + s (sign and offset), 8q + 4 + s (sign)
  // and 8q + 4 + ((s + 1) & 3) (offset), q = 0, 1 within the lane's sixteen positions.
  const __m256i at1 = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10,
                                       11, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i at2 = _mm256_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 6, 7, 12, 13,
                                       14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i at3 = _mm256_setr_epi8(5, 6, 7, 4, 13, 14, 15, 12, -1, -1, -1, -1, -1, -1, -1, -1, 5, 6, 7, 4, 13, 14,
                                       15, 12, -1, -1, -1, -1, -1, -1, -1, -1);
  for (uint32_t g = 0; g < 32; ++g) {
    __m256i offsets[2], signs[2];
    for (uint32_t half = 0; half < 2; ++half) {
      const uint32_t first = 32 * g + 16 * half;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + first));
      const __m256i top = _mm256_and_si256(_mm256_srli_epi16(v, 8), top7);
      const __m256i d = _mm256_sub_epi16(top, base);
      // The difference has no bits above the low three exactly when it is 0..7. A top below hb
      // wraps to a large 16-bit number and fails the same test.
      const __m256i inside = _mm256_cmpeq_epi16(_mm256_and_si256(d, beyond), _mm256_setzero_si256());
      offsets[half] = _mm256_and_si256(d, inside);
      signs[half] = _mm256_srli_epi16(v, 15);
      // The byte mask has two bits for a lane, and 0x55555555 keeps one, so an exception is listed
      // once. Low bits come first and the first half before the second, which gives the ascending
      // order of the scalar path.
      for (uint32_t out = ~uint32_t(_mm256_movemask_epi8(inside)) & 0x55555555u; out; out &= out - 1) {
        uint32_t p = first + (uint32_t(__builtin_ctz(out)) >> 1);
        exc.push_back(((((src[p] >> 8) & 0x7Fu) ^ hb) << 16) | p);
      }
      // Only the first operand counts: its packed bytes are in quarters 0 and 2, which 0x08 joins,
      // and the second operand merely fills the others.
      const __m256i low = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_and_si256(v, low8), v), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + (half ? 1024 : 512) + 16 * g), _mm256_castsi256_si128(low));
    }
    // Positions 0..31 of the group as bytes, in order.
    const __m256i off = _mm256_permute4x64_epi64(_mm256_packus_epi16(offsets[0], offsets[1]), 0xD8);
    const __m256i sgn = _mm256_permute4x64_epi64(_mm256_packus_epi16(signs[0], signs[1]), 0xD8);
    // AVX2 has no shift of single bytes. Shifts of 16-bit lanes do here because a sign byte is at
    // most 1 and an offset byte at most 7, so 1 << 7 and 7 << 4 stay within their byte.
    const __m256i bytes = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(off, at1), _mm256_slli_epi16(_mm256_shuffle_epi8(sgn, at1), 7)),
        _mm256_or_si256(_mm256_slli_epi16(_mm256_shuffle_epi8(sgn, at2), 3),
                        _mm256_slli_epi16(_mm256_shuffle_epi8(off, at3), 4)));
    const __m256i packed = _mm256_permute4x64_epi64(bytes, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 16 * g), _mm256_castsi256_si128(packed));
  }
}
#endif

void encode_mma12(const uint16_t* src, uint32_t hb, uint8_t* blk, std::vector<uint32_t>& exc) {
#if defined(__x86_64__)
  if (codec_avx2()) return encode_mma12_avx2(src, hb, blk, exc);
#endif
  encode_mma12_scalar(src, hb, blk, exc);
}

// The mma12 form with the exponent window that starts at hb.
std::optional<PackedMatrix> pack_mma12_window(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns,
                                              uint32_t hb) {
  uint64_t blocks = weights.size() / 1024;
  PackedMatrix pm;
  pm.rows = rows;
  pm.columns = columns;
  pm.mma12 = true;
  pm.data.assign(blocks * 1536, 0);
  pm.third.assign(blocks + 1, 0);
  std::vector<uint32_t> exc;
  TileGather tiles(columns);
  uint16_t src[1024], back[1024];
  for (uint64_t bi = 0; bi < blocks; ++bi) {
    tiles.gather(weights.data(), tile_origin(bi, columns), src);
    uint8_t* blk = pm.data.data() + bi * 1536;
    // The exceptions of all blocks share one list, so the block's own begin where the list ended
    // before it was encoded.
    size_t first = exc.size();
    encode_mma12(src, hb, blk, exc);
    if (exc.size() > 0x7FFFFFFFull) throw PackFault(kTooLargeToPack);
    // Entries count exceptions, not bytes, and the first stays 0: block bi owns the records from
    // third[bi] up to third[bi + 1]. The test before keeps bit 31 clear, which the decoder insists
    // on.
    pm.third[bi + 1] = uint32_t(exc.size());
    std::span<const uint8_t> mine(reinterpret_cast<const uint8_t*>(exc.data() + first), 4 * (exc.size() - first));
    decode_mma12_block({blk, 1536}, mine, hb, back);
    if (std::memcmp(back, src, sizeof src) != 0) return std::nullopt;
  }
  // Rounds up to a multiple of four records and adds at least one zero record: 0 and 3 become 4,
  // while 4 becomes 8. So the bytes are never empty, even when no weight is an exception. The
  // offsets keep the real count.
  exc.resize((exc.size() + 4) & ~size_t(3), 0);
  pm.second.resize(exc.size() * 4);
  std::memcpy(pm.second.data(), exc.data(), pm.second.size());
  // Repeats hb in all four bytes: 60, or 0x3C, becomes 0x3C3C3C3C. The top byte is then no form
  // number, so readers must ask for the mma12 flag before they look at the form.
  pm.h0 = hb * 0x01010101u;
  return pm;
}

}  // namespace

// A wrong shape throws, while weights that do not come back bit for bit give nothing.
std::optional<PackedMatrix> pack_mma12(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns) {
  require_mma_shape(weights.size(), rows, columns);
  return pack_mma12_window(weights, rows, columns, choose_exponent_window(exponent_histogram(weights)));
}

std::optional<PackedMatrix> pack_mma12_at(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns,
                                          uint32_t hb) {
  require_mma_shape(weights.size(), rows, columns);
  // The window of hb = 120 covers exponents 240 to 255, so a higher one would run past the last
  // exponent.
  if (hb > 120) throw PackFault(kNotThisLayout);
  return pack_mma12_window(weights, rows, columns, hb);
}

bool decode_mma12_pack(const PackView& pack, std::span<uint16_t> out) {
  if (!pack.mma12) return false;
  auto blocks = mma_blocks(pack, out, 1536);
  if (!blocks) return false;
  uint32_t hb = pack.h0 & 0xFF;
  // All four bytes of h0 must repeat the same window and the other two words must be zero, so the
  // header of another form is refused even if the flag is set.
  if (hb > 120 || pack.h0 != hb * 0x01010101u || pack.h1 != 0 || pack.h2 != 0) return false;
  uint64_t count = pack.second.size() / 4;
  TileGather tiles(pack.columns);
  uint16_t vals[1024];
  for (uint64_t b = 0; b < *blocks; ++b) {
    uint32_t lo = pack.third[b], hi = pack.third[b + 1];
    if ((lo & 0x80000000u) || hi < lo || hi > count) return false;
    decode_mma12_block(pack.data.subspan(b * 1536, 1536), pack.second.subspan(4 * uint64_t(lo), 4 * uint64_t(hi - lo)),
                       hb, vals);
    tiles.scatter(vals, tile_origin(b, pack.columns), out.data());
  }
  return true;
}

// Packs as mma first, then works out how large mma12 would be from the histogram alone, and packs
// a second time only if mma loses. One histogram serves both forms. The result may be in either,
// so the caller has to read the flag.
std::optional<PackedMatrix> pack_mma(std::span<const uint16_t> weights, uint64_t rows, uint64_t columns) {
  auto counts = exponent_histogram(weights);
  auto mma = pack_mma_counted(weights, rows, columns, counts);
  if (!mma) return std::nullopt;
  uint32_t hb = choose_exponent_window(counts);
  uint64_t in_window = 0;
  for (uint32_t x = 2 * hb; x < 2 * hb + 16; ++x) in_window += counts[x];
  uint64_t n = weights.size();
  // A block costs 1536 bytes and 4 for its offset, and a weight outside the window costs a 4-byte
  // exception.
  uint64_t estimate = (n / 1024) * 1540 + ((n - in_window) & ~uint64_t(3)) * 4 + 36;
  uint64_t size = mma->data.size() + mma->second.size() + 4 * mma->third.size() + 12;
  uint64_t flagged = 0;
  // The last entry is left out, because it marks the end of the streams and belongs to no block.
  for (size_t b = 0; b + 1 < mma->third.size(); ++b) flagged += mma->third[b] >> 31;
  // The mma form stays when it is no larger and at most a quarter of its blocks carry the flag: of
  // 100 blocks, 25 flagged ones keep it and 26 do not.
  if (size <= estimate && 4 * flagged <= n / 1024) return mma;
  return pack_mma12_window(weights, rows, columns, hb);
}

// ---- group quantiser --------------------------------------------------------------

namespace {

// Held as f32 bit patterns, so there is no decimal for a compiler to round. quantize_group
// multiplies the group's peak by each of them in turn and relies on the last being 1.
constexpr uint32_t kScaleFactors[16] = {0x3F333333, 0x3F3851EB, 0x3F3D70A4, 0x3F428F5C, 0x3F47AE14, 0x3F4CCCCD,
                                        0x3F51EB85, 0x3F570A3E, 0x3F5C28F6, 0x3F6147AE, 0x3F666666, 0x3F6B851F,
                                        0x3F70A3D7, 0x3F75C28F, 0x3F7AE148, 0x3F800000};

// clamp(round(x / s), -qmax, qmax), NaN kept.
inline float quantise_one(float x, float s, float qmax) {
  // nearbyint follows the current rounding mode, as the vector path does with its
  // current-direction flag, so the two agree in any mode. In the default mode a tie goes to the
  // even number: 2.5 becomes 2.
  float q = std::nearbyint(x / s);
  if (q < -qmax) q = -qmax;
  if (q > qmax) q = qmax;
  return q;
}

// The sum is kept in f32 and built in index order. Another order could change the last bits, and
// with them the scale that quantize_group picks.
float scale_error(const float* x, float s, float qmax) {
  float sum = 0.0f;
  for (int k = 0; k < 32; ++k) {
    float d = quantise_one(x[k], s, qmax) * s - x[k];
    sum = sum + d * d;
  }
  return sum;
}

}  // namespace

namespace {

// The squared error of every candidate scale at once, candidate i in lane i; each lane adds its
// 32 terms in the order scale_error does, so the sums are the same to the bit.
#if defined(__x86_64__)
__attribute__((target("avx2"))) __m256 quantise_lanes(__m256 x, __m256 s, __m256 lo, __m256 hi) {
  __m256 q = _mm256_round_ps(_mm256_div_ps(x, s), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
  // A comparison with a blend, not a min or max instruction: the ordered comparison is false for a
  // NaN, which is therefore passed on as in quantise_one, while min and max would put the bound in
  // its place.
  q = _mm256_blendv_ps(q, lo, _mm256_cmp_ps(q, lo, _CMP_LT_OQ));
  return _mm256_blendv_ps(q, hi, _mm256_cmp_ps(q, hi, _CMP_GT_OQ));
}

__attribute__((target("avx2"))) void half_errors_avx2(const float* x, const float* scales8, float qmax, float* errors8) {
  const __m256 hi = _mm256_set1_ps(qmax), lo = _mm256_set1_ps(-qmax), s = _mm256_loadu_ps(scales8);
  __m256 sum = _mm256_setzero_ps();
  for (int k = 0; k < 32; ++k) {
    const __m256 xk = _mm256_set1_ps(x[k]);
    const __m256 d = _mm256_sub_ps(_mm256_mul_ps(quantise_lanes(xk, s, lo, hi), s), xk);
    sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
  }
  _mm256_storeu_ps(errors8, sum);
}

__attribute__((target("avx2"))) void peak_errors_avx2(float m, const float* scales, float qmax, float* peak_errors) {
  const __m256 hi = _mm256_set1_ps(qmax), lo = _mm256_set1_ps(-qmax), peak = _mm256_set1_ps(m);
  for (int half = 0; half < 2; ++half) {
    const __m256 s = _mm256_loadu_ps(scales + 8 * half);
    const __m256 dm = _mm256_sub_ps(_mm256_mul_ps(quantise_lanes(peak, s, lo, hi), s), peak);
    _mm256_storeu_ps(peak_errors + 8 * half, _mm256_mul_ps(dm, dm));
  }
}

// The first place of the group's largest magnitude, or -1 when the group holds a NaN. For the
// other values the order of the magnitude bits is that of the magnitudes, -0 and 0 alike.
__attribute__((target("avx2"))) int peak_place_avx2(const uint16_t* w) {
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF);
  const __m256i m0 = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)), magnitude);
  const __m256i m1 = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16)), magnitude);
  // With the sign cleared, magnitudes are at most 0x7FFF and a signed comparison orders them
  // rightly. Anything above 0x7F80 is a NaN, and the group then goes to the scalar search.
  const __m256i infinity = _mm256_set1_epi16(0x7F80);
  if (!_mm256_testz_si256(_mm256_or_si256(_mm256_cmpgt_epi16(m0, infinity), _mm256_cmpgt_epi16(m1, infinity)),
                          _mm256_set1_epi16(-1)))
    return -1;
  const __m256i both = _mm256_max_epu16(m0, m1);
  const __m128i eight = _mm_max_epu16(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  // The largest of eight is the smallest of their complements.
  const __m128i low = _mm_minpos_epu16(_mm_xor_si128(eight, _mm_set1_epi16(-1)));
  const __m256i top = _mm256_set1_epi16(short(~_mm_extract_epi16(low, 0)));
  // Each value gives two mask bits, those of the first sixteen in the low half. The lowest set bit
  // halved is the first place: a first match at value 17 sets bit 34. The maximum came from these
  // values, so at least one bit is set.
  const uint64_t at = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(m0, top))) |
                      uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(m1, top)))) << 32;
  return std::countr_zero(at) / 2;
}

// The 32 codes of a group at scale s: round(x / s) clamped, offset by zero; zero for NaN.
__attribute__((target("avx2"))) void group_codes_avx2(const float* x, float s, float qmax, uint8_t* codes) {
  const __m256 hi = _mm256_set1_ps(qmax), lo = _mm256_set1_ps(-qmax), scale = _mm256_set1_ps(s);
  const __m256i zero = _mm256_set1_epi32(int32_t(qmax) + 1);
  __m256i lanes[4];
  for (int v = 0; v < 4; ++v) {
    const __m256 q = quantise_lanes(_mm256_loadu_ps(x + 8 * v), scale, lo, hi);
    const __m256i code = _mm256_add_epi32(_mm256_cvttps_epi32(q), zero);
    // Converting a NaN lane to an integer gives no usable number, so such lanes take the code for
    // zero instead. In the others q is already whole and the truncation loses nothing.
    lanes[v] = _mm256_blendv_epi8(code, zero, _mm256_castps_si256(_mm256_cmp_ps(q, q, _CMP_UNORD_Q)));
  }
  // Four vectors of eight 32-bit codes into 32 bytes in order.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lanes[0], lanes[1]), 0xD8);
  // The packs work within 128-bit halves, which leaves the quarters in the order 0, 2, 1, 3; 0xD8
  // puts them back. The codes are at most 63 for the widest form, so saturation changes none of
  // them.
  const __m256i words2 = _mm256_permute4x64_epi64(_mm256_packus_epi32(lanes[2], lanes[3]), 0xD8);
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words2), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes), bytes);
}
#endif

// The squared errors of the group at eight candidate scales.
void half_errors(const float* x, const float* scales8, float qmax, float* errors8) {
#if defined(__x86_64__)
  if (codec_avx2()) return half_errors_avx2(x, scales8, qmax, errors8);
#endif
  for (int i = 0; i < 8; ++i) errors8[i] = scale_error(x, scales8[i], qmax);
}

// The squared error of the group's peak m at every candidate scale.
void peak_errors(float m, const float* scales, float qmax, float* errors) {
#if defined(__x86_64__)
  if (codec_avx2()) return peak_errors_avx2(m, scales, qmax, errors);
#endif
  for (int i = 0; i < 16; ++i) {
    float dm = quantise_one(m, scales[i], qmax) * scales[i] - m;
    errors[i] = dm * dm;
  }
}

void group_codes(const float* x, float s, float qmax, uint8_t* codes) {
#if defined(__x86_64__)
  if (codec_avx2()) return group_codes_avx2(x, s, qmax, codes);
#endif
  uint32_t zero = uint32_t(qmax) + 1;
  for (int k = 0; k < 32; ++k) {
    float q = quantise_one(x[k], s, qmax);
    // Codes run from 1 to 2 * qmax + 1 and zero sits at qmax + 1: for qmax = 7, -7 becomes 1, 0
    // becomes 8 and 7 becomes 15.
    codes[k] = std::isnan(q) ? uint8_t(zero) : uint8_t(int32_t(q) + int32_t(zero));
  }
}

}  // namespace

// Quantises 32 weights to one bf16 scale and 32 codes. Sixteen scales are derived from the group's
// peak, and the one with the smallest squared error wins. The result depends on the weights and
// qmax alone, which lets matches_quantiser run it again and expect the same codes. w must hold 32
// values.
GroupCodes quantize_group(const uint16_t* w, float qmax) {
  float x[32];
  for (int k = 0; k < 32; ++k) x[k] = bf16_to_f32(w[k]);
  // The peak: the first of the largest magnitudes.
  int place = -1;
#if defined(__x86_64__)
  if (codec_avx2()) place = peak_place_avx2(w);
#endif
  float m = x[place < 0 ? 0 : place];
  // The place is -1 both without AVX2 and for a group with a NaN. A NaN does not win the
  // comparison, but one in x[0] stays as the peak, because nothing compares greater than it.
  if (place < 0)
    for (int k = 1; k < 32; ++k)
      if (std::fabs(x[k]) > std::fabs(m)) m = x[k];
  float a = std::fabs(m);
  // Candidate 15 (factor 1) is the plain scale a / qmax.
  uint16_t candidates[16];
  float scales[16], errors[16], peaks[16];
  for (int i = 0; i < 16; ++i) {
    // Rounded to bf16 before any error is measured, because the rounded scale is the one that is
    // stored. A peak of 14 with qmax = 7 gives 2.0 for factor 1.
    candidates[i] = f32_to_bf16_rne((f32_from_bits(kScaleFactors[i]) * a) / qmax);
    scales[i] = bf16_to_f32(candidates[i]);
  }
  peak_errors(m, scales, qmax, peaks);
  half_errors(x, scales + 8, qmax, errors + 8);
  uint16_t s1 = candidates[15];
  float err1 = s1 == 0 ? std::numeric_limits<float>::infinity() : errors[15];
  // The search below reads a candidate's error only when its peak's error is within the
  // threshold, which starts at err1 and only falls: the smaller half of the scales (factors
  // 0.70 to 0.84) is worked out only when one of them can pass.
  bool low_half = false;
  // Written as a negation so that a peak error that is NaN counts as able to pass, just as the
  // test in the search does not skip it.
  for (int i = 0; i < 8; ++i) low_half |= candidates[i] != 0 && !(peaks[i] > err1);
  if (low_half) half_errors(x, scales, qmax, errors);
  float threshold = err1;
  bool chosen = false;
  uint16_t scale = 0;
  float best = 0.0f;
  for (int i = 0; i < 16; ++i) {
    uint16_t sb = candidates[i];
    if (sb == 0) continue;
    // The peak's error is one term of the sum, and the other terms are squares, so a scale whose
    // peak alone is beyond the threshold cannot win.
    if (peaks[i] > threshold) continue;
    float e = i == 15 ? err1 : errors[i];
    // The comparison is strict, so on a tie the candidate with the smaller factor stays.
    if (!chosen || e < best) {
      chosen = true;
      scale = sb;
      best = e;
    }
    if (e < threshold) threshold = e;
  }
  GroupCodes out;
  uint32_t zero = uint32_t(qmax) + 1;
  // Happens when all sixteen candidates round to zero, as for a group of zeros. Every weight then
  // gets the code for zero and a scale of zero.
  if (!chosen) {
    out.scale = 0;
    out.codes.fill(uint8_t(zero));
    return out;
  }
  out.scale = scale;
  group_codes(x, bf16_to_f32(scale), qmax, out.codes.data());
  return out;
}

// ---- block layouts ----------------------------------------------------------------

namespace {

using BlockSpec = lossy::BlockForm;

const BlockSpec kI6 = lossy::block_form(kFormI6), kI5 = lossy::block_form(kFormI5), kI4 = lossy::block_form(kFormI4),
                kI3 = lossy::block_form(kFormI3);

using lossy::bit_shift;
using lossy::lane_column;
using lossy::lane_row;
using lossy::nibble_shift;
using lossy::pair_shift;

// Writes the 32 lanes of one tile, its codes read from the matrix of codes (`origin` at the
// tile's first row and column, rows `columns` apart), in the form's word positions. The form is
// fixed at compile time so that every shift is a constant.
template <uint32_t Form>
void write_tile(uint8_t* tile, const uint8_t* origin, uint64_t columns) {
  for (uint32_t l = 0; l < 32; ++l) {
    // Later codes of the lane are found by adding the steps of lane 0 to this start. That holds
    // only as long as every lane has the same shape; decode_tiles asks for the place of each code
    // directly and has to arrive at the same one.
    const uint8_t* lane = origin + lane_row(l, 0) * columns + lane_column(l, 0);
    uint32_t nib[4] = {0, 0, 0, 0}, hi[2] = {0, 0}, v = 0;
#pragma GCC unroll 32
    for (uint32_t i = 0; i < 32; ++i) {
      uint32_t c = lane[(lane_row(0, i) * columns) + lane_column(0, i)];
      // A three-bit code is split the other way round: its top bit goes to the word of single bits
      // and its low two to the pair words, with no nibble at all.
      if constexpr (Form == kFormI3) {
        v |= ((c >> 2) & 1) << bit_shift(i);
        hi[i >> 4] |= (c & 3) << pair_shift(i);
      } else {
        // The low four bits go to the nibble words and the rest to separate words, so i5 and i6
        // share their nibble part with i4. The six-bit code 45 is stored as nibble 13 and pair 2.
        nib[i >> 3] |= (c & 15) << nibble_shift(i);
        if constexpr (Form == kFormI5) v |= ((c >> 4) & 1) << bit_shift(i);
        if constexpr (Form == kFormI6) hi[i >> 4] |= ((c >> 4) & 3) << pair_shift(i);
      }
    }
    auto put_nibbles = [&](uint32_t at01, uint32_t at23) {
      store_u32(tile + at01 + 8 * l, nib[0]);
      store_u32(tile + at01 + 8 * l + 4, nib[1]);
      store_u32(tile + at23 + 8 * l, nib[2]);
      store_u32(tile + at23 + 8 * l + 4, nib[3]);
    };
    // The parts fill a tile without gaps. Its 1024 codes take 512 bytes in i4, 640 in i5, 768 in
    // i6 and 384 in i3, and the caller steps from tile to tile by the form's tile_bytes.
    if constexpr (Form == kFormI4 || Form == kFormI4x) {
      put_nibbles(0, 256);
    } else if constexpr (Form == kFormI5) {
      store_u32(tile + 4 * l, v);
      put_nibbles(128, 384);
    } else if constexpr (Form == kFormI6) {
      store_u32(tile + 4 * l, hi[0]);
      store_u32(tile + 128 + 4 * l, hi[1]);
      put_nibbles(256, 512);
    } else {
      store_u32(tile + 4 * l, v);
      store_u32(tile + 128 + 4 * l, hi[0]);
      store_u32(tile + 256 + 4 * l, hi[1]);
    }
  }
}

using TileWriter = void (*)(uint8_t*, const uint8_t*, uint64_t);

// An i4x tile is written like an i4 tile; the two differ only in how their scales are read. Any
// form byte not named here is laid out as i3, so h0 must carry one of the block forms.
TileWriter tile_writer(uint8_t form) {
  switch (form) {
    case kFormI6: return write_tile<kFormI6>;
    case kFormI5: return write_tile<kFormI5>;
    case kFormI4:
    case kFormI4x: return write_tile<kFormI4>;
    default: return write_tile<kFormI3>;
  }
}

// Codes come one byte each in matrix order, and scales one for each row and group of 32 columns.
// Nothing is checked: rows must be a multiple of 64, columns of 32, and both spans must cover the
// whole matrix.
PackedMatrix layout_tiles(const BlockSpec& spec, std::span<const uint8_t> codes, std::span<const uint16_t> scales,
                          uint64_t rows, uint64_t columns, uint32_t h0, uint32_t h1, uint32_t h2) {
  uint64_t tiles_per_row = columns / 16, groups = columns / 32, row_blocks = rows / 64;
  uint64_t tiles = row_blocks * tiles_per_row;
  PackedMatrix pm;
  pm.rows = rows;
  pm.columns = columns;
  pm.data.assign(tiles * spec.tile_bytes, 0);
  pm.second.assign(row_blocks * groups * 128, 0);
  // Tiles have a fixed size, so no offsets are needed. The table is still made, one entry longer
  // than the tiles, as in the mma forms, but it stays zero and decode_tiles does not read it.
  pm.third.assign(tiles + 1, 0);
  pm.h0 = h0;
  pm.h1 = h1;
  pm.h2 = h2;
  TileWriter write = tile_writer(uint8_t(h0 >> 24));
  for (uint64_t ti = 0; ti < row_blocks; ++ti) {
    for (uint64_t tj = 0; tj < tiles_per_row; ++tj) {
      uint8_t* tile = pm.data.data() + (ti * tiles_per_row + tj) * spec.tile_bytes;
      write(tile, codes.data() + 64 * ti * columns + 16 * tj, columns);
      // A group of 32 columns spans two tiles of 16, which share one chunk of 64 scales, so the
      // chunk is written once, at the even tile.
      if (tj % 2 == 0) {
        uint64_t g = tj / 2;
        uint8_t* chunk = pm.second.data() + (ti * groups + g) * 128;
        for (uint32_t e = 0; e < 64; ++e) {
          // The scales are stored in steps of eight rows: entry 10 belongs to row 1 + 8 * 2 = 17
          // of the tile. lossy::lane_scale has to look them up in the same order.
          uint16_t s = scales[(64 * ti + (e >> 3) + 8 * (e & 7)) * groups + g];
          std::memcpy(chunk + 2 * e, &s, 2);
        }
      }
    }
  }
  return pm;
}

bool decode_tiles(const BlockSpec& spec, const PackView& pack, std::span<uint16_t> out) {
  uint8_t form = pack.form();
  if (pack.mma12) return false;
  // The i4 reader takes i4x packs too, since the tiles are alike.
  if (form != spec.form && !(spec.form == kFormI4 && form == kFormI4x)) return false;
  auto n = checked_count(pack.rows, pack.columns);
  if (!n || *n != out.size() || pack.rows % 64 != 0 || pack.columns % 32 != 0) return false;
  uint64_t tiles_per_row = pack.columns / 16, groups = pack.columns / 32, row_blocks = pack.rows / 64;
  uint64_t tiles = row_blocks * tiles_per_row;
  if (pack.data.size() / spec.tile_bytes != tiles || pack.data.size() % spec.tile_bytes != 0) return false;
  // Columns come in 32s, so the number of tiles is even, the mask takes nothing away, and the size
  // is 128 bytes for each group of each row of blocks.
  if (pack.second.size() != ((tiles * 64) & ~uint64_t(127))) return false;
  // Asks again with the pack's own form byte, because an i4x pack comes in under the specification
  // of i4.
  lossy::BlockForm bf = lossy::block_form(form);
  uint8_t lane[32];
  for (uint64_t ti = 0; ti < row_blocks; ++ti) {
    for (uint64_t tj = 0; tj < tiles_per_row; ++tj) {
      const uint8_t* tile = pack.data.data() + (ti * tiles_per_row + tj) * spec.tile_bytes;
      const uint8_t* chunk = pack.second.data() + (ti * groups + tj / 2) * lossy::kScaleChunkBytes;
      for (uint32_t l = 0; l < 32; ++l) {
        lossy::read_lane(bf.form, tile, l, lane);
        for (uint32_t i = 0; i < 32; ++i) {
          // The h1 word matters for i4x, where it is the base exponent of the scales; the other
          // forms made here leave it at zero.
          float s = lossy::scale_value(bf.form, lossy::lane_scale(chunk, l, i), pack.h1);
          out[(64 * ti + lane_row(l, i)) * pack.columns + 16 * tj + lane_column(l, i)] = lossy::weight(s, lane[i], bf.offset);
        }
      }
    }
  }
  return true;
}

// Unlike require_mma_shape, this refuses an empty matrix and reports failure instead of throwing.
// Rows come in 64s and columns in 32s, so each group of columns covers two whole tiles.
bool block_shape_ok(std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  auto n = checked_count(rows, columns);
  return columns != 0 && columns % 32 == 0 && rows != 0 && rows % 64 == 0 && n && *n == w.size();
}

// Quantises the matrix row by row into a plain array of codes and one of scales, and lays both out
// at the end. One infinity or NaN refuses the whole matrix. qmax has to fit the form: 31, 15, 7
// and 3 for six, five, four and three bits.
std::optional<PackedMatrix> pack_blocks(const BlockSpec& spec, float qmax, std::span<const uint16_t> w, uint64_t rows,
                                        uint64_t columns) {
  if (!block_shape_ok(w, rows, columns)) return std::nullopt;
  uint64_t groups = columns / 32;
  std::vector<uint8_t> codes(w.size());
  std::vector<uint16_t> scales(rows * groups);
  for (uint64_t r = 0; r < rows; ++r) {
    // A row at a time, while it is in the cache for its groups.
    if (!all_finite(w.subspan(r * columns, columns))) return std::nullopt;
    for (uint64_t g = 0; g < groups; ++g) {
      GroupCodes gc = quantize_group(w.data() + r * columns + 32 * g, qmax);
      scales[r * groups + g] = gc.scale;
      std::memcpy(codes.data() + r * columns + 32 * g, gc.codes.data(), 32);
    }
  }
  return layout_tiles(spec, codes, scales, rows, columns, uint32_t(spec.form) << 24, 0, 0);
}

}  // namespace

// Takes codes made elsewhere, as do the three functions after it. They must already be shifted so
// that zero is the middle code: 32 here, then 16, 8 and 4 for the narrower forms.
PackedMatrix layout_i6(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns) {
  return layout_tiles(kI6, codes, scales, rows, columns, uint32_t(kFormI6) << 24, 0, 0);
}
PackedMatrix layout_i5(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns) {
  return layout_tiles(kI5, codes, scales, rows, columns, uint32_t(kFormI5) << 24, 0, 0);
}
// The header words are passed in because pack_i4x uses the same layout with its own form byte and
// a base exponent in h1.
PackedMatrix layout_i4(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns,
                       uint32_t h0, uint32_t h1, uint32_t h2) {
  return layout_tiles(kI4, codes, scales, rows, columns, h0, h1, h2);
}
PackedMatrix layout_i3(std::span<const uint8_t> codes, std::span<const uint16_t> scales, uint64_t rows, uint64_t columns) {
  return layout_tiles(kI3, codes, scales, rows, columns, uint32_t(kFormI3) << 24, 0, 0);
}

// Six bits could hold 0..63, but with qmax = 31 the codes are 1..63, so the range is the same on
// both sides of zero. The narrower forms leave code 0 out in the same way.
std::optional<PackedMatrix> pack_i6(std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  return pack_blocks(kI6, 31.0f, w, rows, columns);
}
std::optional<PackedMatrix> pack_i5(std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  return pack_blocks(kI5, 15.0f, w, rows, columns);
}
std::optional<PackedMatrix> pack_i4(std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  return pack_blocks(kI4, 7.0f, w, rows, columns);
}
std::optional<PackedMatrix> pack_i3(std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  return pack_blocks(kI3, 3.0f, w, rows, columns);
}

bool decode_i6(const PackView& pack, std::span<uint16_t> out) { return decode_tiles(kI6, pack, out); }
bool decode_i5(const PackView& pack, std::span<uint16_t> out) { return decode_tiles(kI5, pack, out); }
bool decode_i4(const PackView& pack, std::span<uint16_t> out) { return decode_tiles(kI4, pack, out); }
bool decode_i3(const PackView& pack, std::span<uint16_t> out) { return decode_tiles(kI3, pack, out); }

// ---- i4x --------------------------------------------------------------------------

namespace {

// Searches the scales m * 2^(E - 11), m in [lo_m, hi_m], of the binade E for one
// whose products with the codes round to the weights bit for bit.
std::optional<float> search_binade(const uint16_t* w, const int* q, double lo, double hi, int e, double sign) {
  // Scales have twelve significant bits: for e = 0 the step is 1/2048 and m = 2048 is the scale
  // 1.0. Eleven of these bits remain once the leading one is dropped, which is what pack_i4x has
  // room for.
  double step = std::ldexp(1.0, e - 11);
  // The bounds come from rounded divisions, so the search goes one step beyond them on either
  // side; the comparison of bits in the loop decides.
  double from = std::max(2048.0, std::floor(lo / step) - 1);
  double to = std::min(4095.0, std::ceil(hi / step) + 1);
  for (double m = from; m <= to; m += 1) {
    float s = float(sign * m * step);
    bool ok = true;
    for (int k = 0; k < 32 && ok; ++k) ok = f32_to_bf16_rne(float(q[k]) * s) == w[k];
    if (ok) return s;
  }
  return std::nullopt;
}

}  // namespace

// Looks for a scale and codes in -8..7 whose products round to all 32 weights bit for bit. Each
// divisor gives a trial scale that settles the codes; the codes narrow the scale to an interval,
// and search_binade tries the scales in it. The first one that fits is returned, with a positive
// scale tried before a negative one.
std::optional<ExactGroup> exact_int4_group(const uint16_t* w) {
  double x[32];
  double a = 0;
  for (int k = 0; k < 32; ++k) {
    x[k] = double(bf16_to_f32(w[k]));
    a = std::max(a, std::fabs(x[k]));
  }
  for (int k = 0; k < 32; ++k)
    if (!bf16_is_finite(w[k])) return std::nullopt;
  if (a == 0) {
    // A group of zeros keeps its sign in the scale, with the codes left as they are by default.
    // The weights must all be the same zero; a mix of 0 and -0 is refused.
    for (int k = 1; k < 32; ++k)
      if (w[k] != w[0]) return std::nullopt;
    ExactGroup g;
    g.scale = (w[0] & 0x8000) ? -0.0f : 0.0f;
    return g;
  }
  static constexpr double kDivisors[10] = {8, 7, 6, 5, 4, 3, 2, 1, 7.5, 6.5};
  // A zero weight gets code 0, and 0 times a scale takes the scale's sign. So a group with a
  // positive zero needs a positive scale, one with a negative zero a negative scale, and a group
  // with both finds none.
  bool has_neg_zero = false, has_pos_zero = false;
  for (int k = 0; k < 32; ++k) {
    if (w[k] == 0x8000) has_neg_zero = true;
    if (w[k] == 0x0000) has_pos_zero = true;
  }
  for (double d : kDivisors) {
    // Only a first guess, used to round the weights to codes. The scale that is returned comes
    // from the interval worked out below.
    double s0 = a / d;
    int q[32];
    bool usable = true;
    for (int k = 0; k < 32 && usable; ++k) {
      double r = std::nearbyint(x[k] / s0);
      // Code 8 is let through although it does not fit, because a negative scale turns it into -8.
      // A weight other than zero must not fall to code 0, since no scale could bring it back.
      if (std::fabs(r) > 8 || (r == 0) != (x[k] == 0)) usable = false;
      q[k] = int(r);
    }
    if (!usable) continue;
    double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 32; ++k) {
      if (x[k] == 0) continue;
      double ax = std::fabs(x[k]);
      int e = std::ilogb(ax);
      // The spacing of bf16 numbers in the weight's binade, which has seven mantissa bits.
      double u = std::ldexp(1.0, e - 7);
      // Products within half a spacing round to the weight. Just below a power of two the spacing
      // is halved, so the reach towards zero is a quarter: for the weight 1.0 the interval is 1 -
      // 1/512 to 1 + 1/256.
      double away = u / 2, toward = (w[k] & 0x7F) == 0 ? u / 4 : u / 2;
      double lo_x = x[k] > 0 ? x[k] - toward : x[k] - away;
      double hi_x = x[k] > 0 ? x[k] + away : x[k] + toward;
      double a1 = lo_x / q[k], a2 = hi_x / q[k];
      // Division by a negative code turns the interval round, so its ends are put back in order
      // before they narrow the common range.
      if (q[k] < 0) std::swap(a1, a2);
      lo = std::max(lo, a1);
      hi = std::min(hi, a2);
    }
    if (lo <= 0 || lo > hi) continue;
    int max_q = -9, min_q = 9;
    for (int k = 0; k < 32; ++k) {
      max_q = std::max(max_q, q[k]);
      min_q = std::min(min_q, q[k]);
    }
    // The interval can straddle a power of two, and the step of the search differs on the two
    // sides, so the binades of both ends are tried.
    int binades[2] = {std::ilogb(hi), std::ilogb(lo)};
    if (max_q <= 7 && !has_neg_zero) {
      for (int e : binades) {
        if (auto s = search_binade(w, q, lo, hi, e, 1.0)) {
          ExactGroup g;
          g.scale = *s;
          for (int k = 0; k < 32; ++k) g.codes[k] = int8_t(q[k]);
          return g;
        }
      }
    }
    // Negating every code and the scale leaves the products the same. It fails only for -8, as 8
    // does not fit; in return a code of 8 becomes usable.
    if (min_q != -8 && !has_pos_zero) {
      int neg[32];
      for (int k = 0; k < 32; ++k) neg[k] = -q[k];
      for (int e : binades) {
        if (auto s = search_binade(w, neg, lo, hi, e, -1.0)) {
          ExactGroup g;
          g.scale = *s;
          for (int k = 0; k < 32; ++k) g.codes[k] = int8_t(neg[k]);
          return g;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<PackedMatrix> pack_i4x(std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  if (!block_shape_ok(w, rows, columns)) return std::nullopt;
  uint64_t groups = columns / 32, count = rows * groups;
  std::vector<ExactGroup> records;
  records.reserve(count);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t g = 0; g < groups; ++g) {
      auto rec = exact_int4_group(w.data() + r * columns + 32 * g);
      if (!rec) return std::nullopt;
      records.push_back(*rec);
    }
  }
  // A stored scale has a sign, four bits of exponent above a base shared by the whole matrix, and
  // eleven bits of mantissa. The exponents of all scales other than zero must therefore lie within
  // 15 of the least.
  uint32_t least = 256, greatest = 0;
  for (const auto& rec : records) {
    uint32_t bits = f32_bits(rec.scale);
    if ((bits & 0x7FFFFFFFu) == 0) continue;
    uint32_t e = (bits >> 23) & 0xFF;
    least = std::min(least, e);
    greatest = std::max(greatest, e);
  }
  uint32_t base = 127;
  if (least != 256) {
    // An exponent of 0 means a subnormal scale, which has no leading one to leave out, so the
    // matrix is refused.
    if (least == 0 || greatest - least > 15) return std::nullopt;
    base = least;
  }
  std::vector<uint16_t> scales(count);
  std::vector<uint8_t> codes(w.size());
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t g = 0; g < groups; ++g) {
      const ExactGroup& rec = records[r * groups + g];
      uint32_t bits = f32_bits(rec.scale);
      uint16_t sign = uint16_t((bits >> 31) << 15);
      // Drops the twelve lowest mantissa bits, which the search left at zero, and takes the base
      // off the exponent. The scale 1.0 is 0x3F800 after the shift; with a base of 126 that leaves
      // 0x3F800 - 0x3F000 = 0x800, one binade up with a mantissa of zero.
      scales[r * groups + g] =
          (bits & 0x7FFFFFFFu) == 0 ? sign : uint16_t(sign | (((bits >> 12) - (base << 11)) & 0x7FFF));
      for (int k = 0; k < 32; ++k) codes[r * columns + 32 * g + k] = uint8_t(rec.codes[k] + 8);
    }
  }
  PackedMatrix pm = layout_i4(codes, scales, rows, columns, uint32_t(kFormI4x) << 24, base, 0);
  // The groups were matched with their full f32 scales. This second proof goes through the stored
  // 16-bit scales and the tile layout as well.
  std::vector<uint16_t> back(w.size());
  if (!decode_i4(pm.view(), back) || !std::equal(back.begin(), back.end(), w.begin())) return std::nullopt;
  return pm;
}

// ---- row layouts ----------------------------------------------------------------

uint64_t row_stride(unsigned bits, uint64_t columns) {
  // A group of 32 codes takes 4 * bits bytes, and a row is rounded up to a multiple of 16: one
  // group at five bits is 20 bytes and gets 32, three groups at six bits are 72 and get 80.
  uint64_t raw = 4 * uint64_t(bits) * (columns / 32);
  return (raw + 15) & ~uint64_t(15);
}

namespace {

// The code that stands for zero: 8, 16 or 32 for four, five or six bits. qmax is one less.
inline int row_offset(unsigned bits) { return 1 << (bits - 1); }

}  // namespace

// Each row is stored on its own, so the number of rows need not be a multiple of 64; only the
// total must be a multiple of 1024. Scales lie in plain order, row by row. Infinities, NaNs and an
// empty matrix are refused.
std::optional<PackedMatrix> pack_rows(unsigned bits, std::span<const uint16_t> w, uint64_t rows, uint64_t columns) {
  if (rows == 0 || columns == 0 || bits < 4 || bits > 6 || columns % 32 != 0) return std::nullopt;
  auto n = checked_count(rows, columns);
  if (!n || *n != w.size() || *n % 1024 != 0 || !all_finite(w)) return std::nullopt;
  uint64_t groups = columns / 32, stride = row_stride(bits, columns);
  float qmax = float(row_offset(bits) - 1);
  PackedMatrix pm;
  pm.rows = rows;
  pm.columns = columns;
  pm.data.assign(rows * stride, 0);
  pm.second.assign(2 * rows * groups, 0);
  pm.third.assign(*n / 1024 + 1, 0);
  pm.h0 = uint32_t(bits == 6 ? kFormI6r : bits == 5 ? kFormI5r : kFormI4r) << 24;
  for (uint64_t r = 0; r < rows; ++r) {
    uint8_t* row = pm.data.data() + r * stride;
    for (uint64_t j = 0; j < groups; ++j) {
      GroupCodes gc = quantize_group(w.data() + r * columns + 32 * j, qmax);
      std::memcpy(pm.second.data() + 2 * (r * groups + j), &gc.scale, 2);
      uint32_t nib[4] = {0, 0, 0, 0}, hi[2] = {0, 0}, v = 0;
      for (uint32_t i = 0; i < 32; ++i) {
        uint32_t c = gc.codes[i];
        nib[i >> 3] |= (c & 15) << nibble_shift(i);
        v |= ((c >> 4) & 1) << bit_shift(i);
        hi[i >> 4] |= ((c >> 4) & 3) << pair_shift(i);
      }
      for (int k = 0; k < 4; ++k) store_u32(row + 16 * j + 4 * k, nib[k]);
      // The nibbles of all groups come first in a row, 16 bytes each, followed by the higher bits
      // of all groups. With two groups at six bits, the nibbles are bytes 0..31 and the pairs
      // bytes 32..47.
      if (bits == 5) store_u32(row + 16 * groups + 4 * j, v);
      if (bits == 6) {
        store_u32(row + 16 * groups + 8 * j, hi[0]);
        store_u32(row + 16 * groups + 8 * j + 4, hi[1]);
      }
    }
  }
  return pm;
}

// All checks come before the first value is written, so a false result leaves out untouched. The
// offset table is not looked at.
bool decode_rows(const PackView& pack, std::span<uint16_t> out) {
  if (pack.mma12) return false;
  uint8_t form = pack.form();
  unsigned bits = form == kFormI6r ? 6 : form == kFormI5r ? 5 : form == kFormI4r ? 4 : 0;
  if (bits == 0 || pack.rows == 0 || pack.columns == 0 || pack.columns % 32 != 0) return false;
  auto n = checked_count(pack.rows, pack.columns);
  if (!n || *n != out.size()) return false;
  uint64_t groups = pack.columns / 32, stride = row_stride(bits, pack.columns);
  // The stride cannot be zero here, since there is at least one group in a row.
  if (pack.data.size() / stride != pack.rows || pack.data.size() % stride != 0) return false;
  if (pack.second.size() / 2 / groups != pack.rows || pack.second.size() != 2 * pack.rows * groups) return false;
  int offset = row_offset(bits);
  for (uint64_t r = 0; r < pack.rows; ++r) {
    const uint8_t* row = pack.data.data() + r * stride;
    for (uint64_t j = 0; j < groups; ++j) {
      uint16_t sb;
      std::memcpy(&sb, pack.second.data() + 2 * (r * groups + j), 2);
      float s = bf16_to_f32(sb);
      uint32_t nib[4];
      for (int k = 0; k < 4; ++k) nib[k] = load_u32(row + 16 * j + 4 * k);
      // Words that the width does not have are taken as zero and not read: at four bits this place
      // is already the next row, or the end of the data.
      uint32_t v = bits == 5 ? load_u32(row + 16 * groups + 4 * j) : 0;
      uint32_t hi[2] = {bits == 6 ? load_u32(row + 16 * groups + 8 * j) : 0,
                        bits == 6 ? load_u32(row + 16 * groups + 8 * j + 4) : 0};
      uint16_t* o = out.data() + r * pack.columns + 32 * j;
      for (uint32_t i = 0; i < 32; ++i) {
        uint32_t c = (nib[i >> 3] >> nibble_shift(i)) & 15;
        if (bits == 5) c |= ((v >> bit_shift(i)) & 1) << 4;
        if (bits == 6) c |= ((hi[i >> 4] >> pair_shift(i)) & 3) << 4;
        o[i] = f32_to_bf16_rne(s * float(int(c) - offset));
      }
    }
  }
  return true;
}

// The mma12 flag has to be asked first, because the top byte of an mma12 header is its exponent
// window and could be mistaken for a form. Unknown forms give false. An out of the wrong size is
// refused by the decoders themselves.
bool decode_any_pack(const PackView& pack, std::span<uint16_t> out) {
  if (pack.mma12) return decode_mma12_pack(pack, out);
  switch (pack.form()) {
    case kFormMma:
      return decode_mma_pack(pack, out);
    case kFormMmaCompact: {
      auto full = expand_mma_pack(pack);
      return full && decode_mma_pack(full->view(), out);
    }
    case kFormI6:
      return decode_i6(pack, out);
    case kFormI5:
      return decode_i5(pack, out);
    case kFormI4:
    case kFormI4x:
      return decode_i4(pack, out);
    case kFormI3:
      return decode_i3(pack, out);
    case kFormI6r:
    case kFormI5r:
    case kFormI4r:
      return decode_rows(pack, out);
    default:
      return false;
  }
}

// ---- layout emission ---------------------------------------------------------------

Layout settled_layout(const PackedMatrix& pm) {
  if (pm.mma12) return Layout::mma12;
  switch (pm.form()) {
    case kFormMmaCompact: return Layout::mma_fp8;
    case kFormI6: return Layout::i6;
    case kFormI5: return Layout::i5;
    case kFormI4: return Layout::i4;
    case kFormI3: return Layout::i3;
    case kFormI6r: return Layout::i6r;
    case kFormI5r: return Layout::i5r;
    case kFormI4r: return Layout::i4r;
    case kFormI4x: return Layout::i4x;
    default: return Layout::mma;
  }
}

namespace {

std::string labelled(std::string_view label, std::string_view text) {
  std::string out(label);
  out += text;
  return out;
}

// Any layout other than i6r and i5r counts as four bits, so this should be asked only about row
// layouts.
unsigned row_bits(Layout layout) { return layout == Layout::i6r ? 6 : layout == Layout::i5r ? 5 : 4; }

std::string rows_message(std::string_view label, unsigned bits) {
  return labelled(label, ": not a " + std::to_string(bits) +
                             "-bit row layout's matrix (columns of 32 and whole thousands of weights), or decoded "
                             "to other bits than its codes");
}

SavedTensor member(std::string_view prefix, std::string_view name, const char* dtype, std::vector<uint8_t> bytes) {
  SavedTensor t;
  t.name = std::string(prefix) + std::string(name);
  t.dtype = dtype;
  // The shape counts elements, so an I32 member has a quarter as many as it has bytes. It must be
  // set before the bytes are moved away in the next line.
  t.shape = {std::string_view(dtype) == "I32" ? bytes.size() / 4 : bytes.size()};
  t.data = std::move(bytes);
  return t;
}

std::vector<uint8_t> words_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(words.size() * 4);
  if (!out.empty()) std::memcpy(out.data(), words.data(), out.size());
  return out;
}

// Empties the pack into three named members. An mma12 pack needs only its window as a tier, while
// the other forms give all three header words. Its exceptions are already little-endian words, so
// their bytes can go out as I32 unchanged.
EmittedPack members_of(PackedMatrix&& pm, std::string_view prefix) {
  EmittedPack e;
  e.layout = settled_layout(pm);
  if (pm.mma12) {
    e.tiers = {pm.h0 & 0xFF};
    e.members.push_back(member(prefix, "data", "U8", std::move(pm.data)));
    e.members.push_back(member(prefix, "exc", "I32", std::move(pm.second)));
    e.members.push_back(member(prefix, "exc_base", "I32", words_bytes(pm.third)));
  } else {
    e.tiers = {pm.h0, pm.h1, pm.h2};
    e.members.push_back(member(prefix, "data", "U8", std::move(pm.data)));
    e.members.push_back(member(prefix, "blocks", "U8", std::move(pm.second)));
    e.members.push_back(member(prefix, "block_base", "I32", words_bytes(pm.third)));
  }
  return e;
}

// Every decoded weight of a lossy pack must be the quantiser's value of its group.
bool matches_quantiser(std::span<const uint16_t> source, std::span<const uint16_t> decoded, float qmax) {
  int offset = int(qmax) + 1;
  // Runs through the matrix in steps of 32 without regard to rows, which works because the columns
  // come in 32s. The source must still hold the weights that were packed.
  for (size_t g = 0; g + 32 <= source.size(); g += 32) {
    GroupCodes q = quantize_group(source.data() + g, qmax);
    for (int k = 0; k < 32; ++k)
      if (decoded[g + k] != dequantize(q.scale, int(q.codes[k]) - offset)) return false;
  }
  return true;
}

const char* lossy_message(Layout layout) {
  switch (layout) {
    case Layout::i6: return ": not a six-bit layout's matrix, or decoded to other bits than its codes";
    case Layout::i5: return ": not a five-bit layout's matrix, or decoded to other bits than its codes";
    case Layout::i4: return ": not a four-bit layout's matrix, or decoded to other bits than its codes";
    default: return ": not a three-bit layout's matrix, or decoded to other bits than its codes";
  }
}

// Lays out codes and scales that the caller has made, with no fitting; of the weights only the
// number is used. Signed codes from -qmax to qmax move up by qmax + 1, and a code beyond that
// range or a scale that is not finite gives nothing. The pack is then decoded and each value
// compared with its code times its scale.
std::optional<PackedMatrix> pack_ready(Layout layout, std::span<const uint16_t> w, uint64_t rows, uint64_t columns,
                                       const ReadyCodes& ready) {
  int qmax = layout == Layout::i6 ? 31 : 15;
  if (columns == 0 || columns % 32 != 0 || rows == 0 || rows % 64 != 0) return std::nullopt;
  auto n = checked_count(rows, columns);
  if (!n || *n != w.size() || ready.codes.size() != *n || ready.scales.size() != *n / 32) return std::nullopt;
  std::vector<uint8_t> codes(*n);
  for (size_t i = 0; i < *n; ++i) {
    int c = ready.codes[i];
    if (c < -qmax || c > qmax) return std::nullopt;
    codes[i] = uint8_t(c + qmax + 1);
  }
  for (uint16_t s : ready.scales)
    if (!bf16_is_finite(s)) return std::nullopt;
  PackedMatrix pm = layout == Layout::i6 ? layout_i6(codes, ready.scales, rows, columns)
                                         : layout_i5(codes, ready.scales, rows, columns);
  std::vector<uint16_t> back(*n);
  if (!decode_any_pack(pm.view(), back)) return std::nullopt;
  uint64_t groups = columns / 32;
  for (size_t i = 0; i < *n; ++i) {
    // The scale of the value's row and group: with 64 columns, value 100 is in row 1, column 36,
    // so it uses scale 1 * 2 + 1 = 3.
    uint16_t scale = ready.scales[(i / columns) * groups + (i % columns) / 32];
    if (back[i] != dequantize(scale, ready.codes[i])) return std::nullopt;
  }
  return pm;
}

}  // namespace

// The weights are read and, for a lossy layout, overwritten with what the pack decodes to, so
// later users see the stored values. On the exact layouts they stay as they are. A PackFault
// thrown by the mma packers is not turned into an error here and goes on to the caller.
Result<EmittedPack, LibError> emit_layout(Layout layout, std::span<uint16_t> weights, uint64_t rows, uint64_t columns,
                                          std::string_view prefix, std::string_view label, const ReadyCodes* ready) {
  const char* kLossless = ": decoded to other bits than its weights";
  std::optional<PackedMatrix> pm;
  float qmax = 0;  // of a lossy layout checked against the quantiser
  switch (layout) {
    case Layout::mma:
      pm = pack_mma(weights, rows, columns);
      if (!pm) return err(invalid_data(labelled(label, kLossless)));
      break;
    case Layout::mma12:
      pm = pack_mma12(weights, rows, columns);
      if (!pm) return err(invalid_data(labelled(label, kLossless)));
      break;
    case Layout::mma_fp8:
      pm = pack_mma_fp8(weights, rows, columns);
      if (!pm) return err(invalid_data(labelled(label, kLossless)));
      break;
    case Layout::i6:
    case Layout::i5:
      if (ready) {
        // Ready codes need not be what the quantiser would choose. qmax stays 0 on this path, so
        // the comparison with the quantiser is left out; pack_ready has checked the values
        // already.
        pm = pack_ready(layout, weights, rows, columns, *ready);
        if (!pm) return err(invalid_data(labelled(label, lossy_message(layout))));
        break;
      }
      [[fallthrough]];
    case Layout::i4:
    case Layout::i3:
      qmax = layout == Layout::i6 ? 31 : layout == Layout::i5 ? 15 : layout == Layout::i4 ? 7 : 3;
      pm = layout == Layout::i6   ? pack_i6(weights, rows, columns)
           : layout == Layout::i5 ? pack_i5(weights, rows, columns)
           : layout == Layout::i4 ? pack_i4(weights, rows, columns)
                                  : pack_i3(weights, rows, columns);
      if (!pm) return err(invalid_data(labelled(label, lossy_message(layout))));
      break;
    case Layout::i4x:
      pm = pack_i4x(weights, rows, columns);
      if (!pm)
        return err(invalid_data(labelled(
            label, ": not a checkpoint trained to four bits (no codes times a scale give its weights bit for bit)")));
      break;
    case Layout::i6r:
    case Layout::i5r:
    case Layout::i4r: {
      unsigned bits = row_bits(layout);
      qmax = float((1 << (bits - 1)) - 1);
      pm = pack_rows(bits, weights, rows, columns);
      if (!pm) return err(invalid_data(rows_message(label, bits)));
      break;
    }
    case Layout::c3r:
    case Layout::c2r:
      return err(invalid_data(
          labelled(label, ": a codebook row layout holds codes made apart (an export), not a fit of the weights")));
    case Layout::hb:
      return err(invalid_data(labelled(
          label, ": a Zurezuzizud save packs each of its linears in a layout of their own (the plan says which)")));
  }
  // The codebook and mixed layouts have returned by now, so what is left besides the four exact
  // layouts is a block or row form with rounded weights.
  bool lossy = layout != Layout::mma && layout != Layout::mma12 && layout != Layout::mma_fp8 && layout != Layout::i4x;
  if (lossy) {
    if (qmax != 0) {
      // Decoded into a separate buffer first, because the quantiser has to see the original
      // weights. They are overwritten only after this check has passed.
      std::vector<uint16_t> scratch(weights.size());
      bool ok = decode_any_pack(pm->view(), scratch) && matches_quantiser(weights, scratch, qmax);
      if (!ok) {
        bool rows_layout = layout == Layout::i6r || layout == Layout::i5r || layout == Layout::i4r;
        return err(invalid_data(rows_layout ? rows_message(label, row_bits(layout))
                                            : labelled(label, lossy_message(layout))));
      }
    }
    // The matrix takes the values the pack decodes to.
    if (!decode_any_pack(pm->view(), weights)) return err(invalid_data(labelled(label, lossy_message(layout))));
  }
  return members_of(std::move(*pm), prefix);
}

}  // namespace pelk
