// Levels, the scalar members, the kernel table and the checked dispatchers of the row kernels.
#include "cpu/cpu_simd.h"

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/threads.h"
#include "cpu/cpu_simd_members.h"
#include "packer/bf16.h"

namespace pelk {

// Multiplies matrices stored as small codes plus per-row value tables by f32 vectors, and picks
// the kernel for a requested level. Callers enter through the run_ functions, which check sizes
// and ranges, turn the level into a table row and call a kernel; the scalar kernels here check
// nothing themselves. Row kernels give one sum per matrix row, while column, chunk and down
// kernels add up scaled rows into outputs. The scalar kernels fix the order of every rounding
// step, and the host level check holds the vector kernels of the Zurezuzizud products to the same
// bits. Processor features are read once and shared by all later checks.
std::string cpu_level_name(CpuLevel level) {
  switch (level) {
    case CpuLevel::scalar: return "scalar";
    case CpuLevel::neon: return "neon";
    case CpuLevel::avx2: return "avx2";
    case CpuLevel::avx512: return "avx512";
  }
  return "level " + std::to_string(unsigned(level));
}

std::string level_cannot_run_text(CpuLevel level) {
  return "the " + cpu_level_name(level) + " kernel cannot run on this computer";
}

namespace {

bool bit(uint64_t word, unsigned n) { return (word >> n) & 1; }

// AVX state enabled and FMA and AVX2 reported: what level 2 needs.
bool avx2_fma_usable(const CpuFeatureWords& w) {
  // Bits 26 and 27 of leaf 1 are XSAVE and OSXSAVE, and XCR0 bits 1 and 2 say that the system
  // saves the XMM and YMM registers. A processor with AVX2 is still unusable when the system does
  // not save them.
  bool os_avx = bit(w.leaf1_ecx, 26) && bit(w.leaf1_ecx, 27) && bit(w.xcr0, 1) && bit(w.xcr0, 2);
  // Bit 12 is FMA, bit 5 of leaf 7 is AVX2.
  return os_avx && bit(w.leaf1_ecx, 12) && bit(w.leaf7_ebx, 5);
}

CpuFeatureWords read_feature_words() {
  CpuFeatureWords w;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) w.leaf1_ecx = c;
  // The highest leaf is asked first, because a processor may answer a leaf beyond its range with
  // another leaf's data.
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    w.leaf7_ebx = b;
  }
  if (bit(w.leaf1_ecx, 27)) {  // XGETBV faults unless the system has enabled it (OSXSAVE)
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // XGETBV returns the 64-bit register in two halves, the upper one in EDX.
    w.xcr0 = (uint64_t(hi) << 32) | lo;
  }
  return w;
}

}  // namespace

bool cpu_level_available_with(const CpuFeatureWords& w, CpuLevel level) {
  switch (level) {
    case CpuLevel::scalar: return true;
    case CpuLevel::neon: return false;
    case CpuLevel::avx2: return avx2_fma_usable(w);
    case CpuLevel::avx512:
      // Needs all that AVX2 needs, then AVX-512F (leaf 7 bit 16), F16C (leaf 1 bit 29) and the
      // system's saving of the mask registers and both parts of the ZMM state (XCR0 bits 5 to 7).
      return avx2_fma_usable(w) && bit(w.leaf7_ebx, 16) && bit(w.leaf1_ecx, 29) && bit(w.xcr0, 5) &&
             bit(w.xcr0, 6) && bit(w.xcr0, 7);
  }
  return false;
}

const CpuFeatureWords& cpu_feature_words() {
  static const CpuFeatureWords words = read_feature_words();
  return words;
}

bool cpu_level_available(CpuLevel level) { return cpu_level_available_with(cpu_feature_words(), level); }

void decode_ternary_block(float out[160], const float table[16], const uint8_t bytes[32]) {
  // Each byte holds five base-3 digits, lowest first, since 3^5 = 243 fits in a byte. Digit i of
  // byte `lane` goes to 32 x i + lane, so the digits of one byte lie 32 apart. A first byte of 5
  // has the digits 2, 1, 0, 0, 0: out[0] is table[2], out[32] is table[1], and the rest of lane 0
  // is table[0].
  for (int lane = 0; lane < 32; ++lane) {
    unsigned v = bytes[lane];
    for (int i = 0; i < 5; ++i) {
      out[32 * i + lane] = table[v % 3];
      v /= 3;
    }
  }
}

// ---- scalar members ---------------------------------------------------------------

namespace {

// The halving tree over 16 lane sums: v[k] += v[k + s] for s = 8, 4, 2, 1.
float halving_tree(const float* p) {
  // Works on a copy, so the caller's lanes stay as they were. The first pass adds lane 8 to lane
  // 0, 9 to 1 and so on; f32 addition is not associative, so another order could change the last
  // bits.
  float v[16];
  std::memcpy(v, p, sizeof v);
  for (int s = 8; s >= 1; s /= 2)
    for (int k = 0; k < s; ++k) v[k] = v[k] + v[k + s];
  return v[0];
}

// Each half of the 32 lanes is folded by itself and the two results are added last; this order is
// part of the result too.
float lane_result(const float p[32]) { return halving_tree(p) + halving_tree(p + 16); }

// Unpacks the 32 codes of one group, lowest bits first: type 1 reads 8 bytes of 2-bit codes, type
// 2 reads 12 bytes of 3-bit codes, and the remaining case 16 bytes of 4-bit codes.
template <int Type>
void group_codes(const uint8_t* g, uint8_t codes[32]) {
  if constexpr (Type == 1) {
    uint64_t w = load_u64(g);
    for (int k = 0; k < 32; ++k) codes[k] = (w >> (2 * k)) & 3;
  } else if constexpr (Type == 2) {
    uint64_t lo = load_u64(g);
    uint64_t hi = load_u32(g + 8);
    for (int k = 0; k < 32; ++k) {
      int b = 3 * k;
      // One code straddles the two words: k = 21 starts at bit 63 and takes one bit from lo and
      // two from hi. k = 22 starts at bit 66 and reads hi from bit 2. The three cases also keep
      // every shift below 64, which the language requires; b = 0 in the middle form would shift hi
      // by 64.
      uint64_t v = b >= 64 ? hi >> (b - 64) : b > 61 ? (lo >> b) | (hi << (64 - b)) : lo >> b;
      codes[k] = v & 7;
    }
  } else {
    for (int k = 0; k < 16; ++k) {
      // The low half of a byte is the earlier column.
      codes[2 * k] = g[k] & 15;
      codes[2 * k + 1] = g[k] >> 4;
    }
  }
}

// Table entries per row for types 0 to 3: 3, 4, 8 and 16.
constexpr int entries_of(int type) { return type == 0 ? 3 : type == 1 ? 4 : type == 2 ? 8 : 16; }

void widen_codebook(const CodebookRows& m, uint64_t row, int k, float* table) {
  // Each row has its own table of k bf16 values, so row r starts 2 x k x r bytes in. The values
  // are put together from single bytes, low byte first, which asks no alignment of the codebook.
  const uint8_t* p = m.codebook.data() + row * 2 * k;
  for (int i = 0; i < k; ++i) table[i] = bf16_to_f32(uint16_t(p[2 * i] | (p[2 * i + 1] << 8)));
}

// R rows (1 or 2) from `row` against N token vectors; the group values of the vectors are read
// once for the step (the four-vector form copies them to the stack first).
template <int Type, int N, int R>
void scalar_step(const CodebookRows& m, const float* const* zs, uint64_t row, uint64_t first, float* const* outs) {
  constexpr int K = entries_of(Type);
  constexpr uint64_t B = group_bytes(Type);
  const uint64_t stride = row_stride(Type, m.cols);
  float table[R][K];
  float sums[R][N][32];
  for (int r = 0; r < R; ++r) {
    widen_codebook(m, row + r, K, table[r]);
    for (int n = 0; n < N; ++n)
      for (int l = 0; l < 32; ++l) sums[r][n][l] = 0.0f;
  }
  const uint64_t groups = m.cols / 32;
  for (uint64_t g = 0; g < groups; ++g) {
    float x[N][32];
    for (int n = 0; n < N; ++n) std::memcpy(x[n], zs[n] + 32 * g, sizeof x[n]);
    for (int r = 0; r < R; ++r) {
      uint8_t codes[32];
      group_codes<Type>(m.codes.data() + (row + r) * stride + g * B, codes);
      // Lane k gathers columns k, k + 32, k + 64 and so on, one fused step per group in ascending
      // order. Splitting the multiply from the add would round twice and change the bits.
      for (int k = 0; k < 32; ++k)
        for (int n = 0; n < N; ++n) sums[r][n][k] = std::fmaf(table[r][codes[k]], x[n][k], sums[r][n][k]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int n = 0; n < N; ++n) outs[n][row + r - first] = lane_result(sums[r][n]);
}

template <int Type, int N>
void scalar_rows(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, float* const* outs) {
  uint64_t i = first;
  // Rows go in twos and an odd last row goes alone: the range 0 to 5 runs steps at 0, 2 and 4, the
  // last with one row. An empty range runs neither form.
  for (; i + 2 <= end; i += 2) scalar_step<Type, N, 2>(m, zs, i, first, outs);
  if (i < end) scalar_step<Type, N, 1>(m, zs, i, first, outs);
}

template <int Type>
void scalar_rows_one(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out) {
  // The addresses of the two parameters serve as arrays of one pointer, which is all that N = 1
  // reads.
  scalar_rows<Type, 1>(m, &z, first, end, &out);
}

}  // namespace

// Defines the scalar kernels of one code size: k is the number of table entries and appears in the
// names, type is the matrix type passed to the templates. The x1, x2 and x4 forms take that many
// tokens and go through rows in twos; the cbrow form takes one token and one row at a time.
#define PELK_SCALAR_MEMBERS(k, type)                                                                   \
  void rows_scalar_k##k##_x1(const CodebookRows& m, const float* z, uint64_t first, uint64_t end,      \
                             float* out) {                                                             \
    scalar_rows_one<type>(m, z, first, end, out);                                                      \
  }                                                                                                    \
  void rows_scalar_k##k##_x2(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, \
                             float* const* outs) {                                                     \
    scalar_rows<type, 2>(m, zs, first, end, outs);                                                     \
  }                                                                                                    \
  void rows_scalar_k##k##_x4(const CodebookRows& m, const float* const* zs, uint64_t first, uint64_t end, \
                             float* const* outs) {                                                     \
    scalar_rows<type, 4>(m, zs, first, end, outs);                                                     \
  }                                                                                                    \
  void cbrow_scalar_k##k(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out) { \
    for (uint64_t r = first; r < end; ++r) scalar_step<type, 1, 1>(m, &z, r, first, &out);             \
  }
PELK_SCALAR_MEMBERS(4, 1)
PELK_SCALAR_MEMBERS(8, 2)
PELK_SCALAR_MEMBERS(16, 3)
#undef PELK_SCALAR_MEMBERS

void cbrow_scalar_k3(const CodebookRows& m, const float* z, uint64_t first, uint64_t end, float* out) {
  const uint64_t stride = row_stride(0, m.cols);
  // Rounded up, so the last block may reach past the columns: 400 columns make 3 blocks and z is
  // read up to value 480. The caller must supply that many values, which run_cb_rows checks.
  const uint64_t blocks = (m.cols + 159) / 160;
  for (uint64_t r = first; r < end; ++r) {
    float table[16] = {};
    widen_codebook(m, r, 3, table);
    float sums[32] = {};
    const uint8_t* row = m.codes.data() + r * stride;
    for (uint64_t b = 0; b < blocks; ++b) {
      uint8_t tail[32] = {};
      const uint8_t* bytes = ternary_chunk_bytes(row, stride, b, tail);
      float zb[160];
      std::memcpy(zb, z + 160 * b, sizeof zb);
      float w[160];
      decode_ternary_block(w, table, bytes);
      for (int l = 0; l < 32; ++l) {
        float q = w[l] * zb[l];  // a rounded product, not a fused one with zero
        // The five products of a lane are chained within the block, and only their total is added
        // to the running sum. The other code sizes fuse each product straight into the sum, so the
        // two schemes round differently.
        for (int i = 1; i < 5; ++i) q = std::fmaf(w[32 * i + l], zb[32 * i + l], q);
        sums[l] = sums[l] + q;
      }
    }
    out[r - first] = lane_result(sums);
  }
}

// ---- scalar column and chunk members -----------------------------------------------

namespace {

// N tokens over `groups` groups of 32 columns from col0: one accumulator a column and token,
// rows in ascending order.
template <int Type, int N>
void scalar_columns(const CodebookRows& m, const float* const* xs, uint64_t col0, uint64_t groups,
                    float* const* outs) {
  constexpr int K = entries_of(Type);
  constexpr uint64_t B = group_bytes(Type);
  const uint64_t stride = row_stride(Type, m.cols);
  // Room for 256 columns, so groups must not be above 8. Results gather here and are copied out
  // once at the end, which replaces what outs held instead of adding to it.
  float sums[N][256] = {};
  for (uint64_t r = 0; r < m.rows; ++r) {
    float table[K];
    widen_codebook(m, r, K, table);
    // Skips the groups before col0, which must be a multiple of 32 for the division to land on its
    // group.
    const uint8_t* codes = m.codes.data() + r * stride + col0 / 32 * B;
    for (uint64_t g = 0; g < groups; ++g) {
      uint8_t c[32];
      group_codes<Type>(codes + g * B, c);
      // Both tokens use the codes unpacked once above; the row's activation xs[n][r] scales the
      // entire row for token n.
      for (int n = 0; n < N; ++n)
        for (int k = 0; k < 32; ++k) sums[n][32 * g + k] = std::fmaf(table[c[k]], xs[n][r], sums[n][32 * g + k]);
    }
  }
  for (int n = 0; n < N; ++n) std::memcpy(outs[n], sums[n], groups * 32 * sizeof(float));
}

template <int Type>
void scalar_cols(const CodebookRows& m, std::span<const float* const> xs, uint64_t col0, float* const* outs) {
  // Any count but 1 is taken as 2, so the caller must pass one or two tokens; run_cb_cols refuses
  // other counts.
  if (xs.size() == 1)
    scalar_columns<Type, 1>(m, xs.data(), col0, kColBlock / 32, outs);
  else
    scalar_columns<Type, 2>(m, xs.data(), col0, kColBlock / 32, outs);
}

}  // namespace

// Here `chunk` counts blocks of 160 columns, while the other chunk kernels take a column number.
void chunk_scalar_k3(const CodebookRows& m, const float* x, uint64_t chunk, float* out) {
  const uint64_t stride = row_stride(0, m.cols);
  float sums[160] = {};
  for (uint64_t r = 0; r < m.rows; ++r) {
    float table[16] = {};
    widen_codebook(m, r, 3, table);
    uint8_t tail[32] = {};
    float w[160];
    decode_ternary_block(w, table, ternary_chunk_bytes(m.codes.data() + r * stride, stride, chunk, tail));
    for (int i = 0; i < 160; ++i) sums[i] = std::fmaf(w[i], x[r], sums[i]);
  }
  // The last chunk may be narrower: with 400 columns chunk 2 has min(80, 160) = 80 outputs.
  ternary_chunk_out(sums, std::min<uint64_t>(m.cols - 160 * chunk, 160), out);
}

void chunk_scalar_k4(const CodebookRows& m, const float* x, uint64_t col0, float* out) {
  scalar_columns<1, 1>(m, &x, col0, 8, &out);
}
void chunk_scalar_k8(const CodebookRows& m, const float* x, uint64_t col0, float* out) {
  scalar_columns<2, 1>(m, &x, col0, 8, &out);
}
void chunk_scalar_k16(const CodebookRows& m, const float* x, uint64_t col0, float* out) {
  scalar_columns<3, 1>(m, &x, col0, 8, &out);
}

// ---- scalar Zurezuzizud members ----------------------------------------------------

namespace {

// A row's 2^bits table widened to f32, and the codes of group g.
struct HbRow {
  // Sized for 3-bit codes; at 2 bits only the first four entries are set, and a 2-bit code cannot
  // reach the others.
  float table[8];
  // Both pointers lead into the view's own bytes, so an HbRow must not outlive the matrix it came
  // from.
  const uint8_t* codes;
  const uint8_t* scales;
};

HbRow hb_row(const HbView& m, uint64_t r) {
  HbRow row;
  const uint32_t k = 1u << m.bits;
  for (uint32_t i = 0; i < k; ++i) row.table[i] = bf16_to_f32(load_u16(m.table.data() + 2 * (r * k + i)));
  // A row takes bits x cols / 8 bytes of codes and one 2-byte scale per 32 columns. At 96 columns
  // and 3 bits, row r starts at byte 36r of the codes, 6r of the scales and 16r of the table.
  row.codes = m.codes.data() + r * m.bits * (m.cols / 8);
  row.scales = m.scales.data() + 2 * r * (m.cols / 32);
  return row;
}

void hb_group_codes(const HbView& m, const HbRow& row, uint64_t g, uint8_t codes[32]) {
  // The 2-bit and 3-bit layouts are those of matrix types 1 and 2, with 8 and 12 bytes a group, so
  // their unpacking is reused.
  if (m.bits == 2)
    group_codes<1>(row.codes + 8 * g, codes);
  else
    group_codes<2>(row.codes + 12 * g, codes);
}

}  // namespace

void hb_rows_scalar(const HbView& m, const float* x, uint64_t first, uint64_t end, float* sums) {
  for (uint64_t r = first; r < end; ++r) {
    const HbRow row = hb_row(m, r);
    // There are 16 lanes for 32 columns: columns j and 16 + j of a group meet in lane j. Their two
    // products are joined first, then multiplied by the group's scale and added to the lane in one
    // fused step.
    float lanes[16] = {};
    for (uint64_t g = 0; g < m.cols / 32; ++g) {
      const float s = bf16_to_f32(load_u16(row.scales + 2 * g));
      uint8_t c[32];
      hb_group_codes(m, row, g, c);
      const float* xg = x + 32 * g;
      for (int j = 0; j < 16; ++j) {
        float d = xg[j] * row.table[c[j]];  // a rounded product: the lane's chain starts here
        float q = std::fmaf(row.table[c[16 + j]], xg[16 + j], d);
        lanes[j] = std::fmaf(q, s, lanes[j]);
      }
    }
    sums[r - first] = halving_tree(lanes);
  }
}

void hb_down_scalar(const HbView& m, const HbEntry* entries, uint64_t count, float* acc) {
  // Cleared first, so an empty entry list gives all zeros and old contents of acc never count.
  std::fill(acc, acc + m.cols, 0.0f);
  for (uint64_t e = 0; e < count; ++e) {
    const HbRow row = hb_row(m, entries[e].neuron);
    for (uint64_t g = 0; g < m.cols / 32; ++g) {
      // Scale and activation are multiplied and rounded once per group, then reused for its 32
      // columns. Entries are added in the order given; the bits repeat only if callers keep that
      // order, as the ascending gather of a pair does.
      const float u = bf16_to_f32(load_u16(row.scales + 2 * g)) * entries[e].value;
      uint8_t c[32];
      hb_group_codes(m, row, g, c);
      for (int j = 0; j < 32; ++j) acc[32 * g + j] = std::fmaf(u, row.table[c[j]], acc[32 * g + j]);
    }
  }
}

// Indexed by level_row: scalar, avx2, avx512. The order of both lists must stay in step with that
// function.
HbHostKernels hb_kernels = {{hb_rows_scalar, hb_rows_avx2, hb_rows_avx512}, {hb_down_scalar, hb_down_avx2, hb_down_avx512}};

// Rows follow level_row, and columns are the matrix type 0 to 3. Type 0 appears here but has no
// multi-token form.
const CpuKernelTable kCpuKernelTable = {{
    {cbrow_scalar_k3, cbrow_scalar_k4, cbrow_scalar_k8, cbrow_scalar_k16},
    {cbrow_avx2_k3, rows_avx2_k4_x1, rows_avx2_k8_x1, rows_avx2_k16_x1},
    {cbrow_avx512_k3, cbrow_avx512_k4, cbrow_avx512_k8, cbrow_avx512_k16},
}};

// ---- dispatchers ------------------------------------------------------------------

namespace {

// The member row of a level this computer runs (0 scalar, 1 avx2, 2 avx512); ends the work item
// for the neon level and for a vector level the processor lacks, which would fault.
int level_row(CpuLevel level) {
  if (level == CpuLevel::scalar) return 0;
  if (level != CpuLevel::avx2 && level != CpuLevel::avx512) fatal(std::string(kKernelNotRunHere));
  if (!cpu_level_available(level)) fatal(level_cannot_run_text(level));
  return level == CpuLevel::avx2 ? 1 : 2;
}

bool matrix_sizes_fit(const CodebookRows& m) { return codebook_rows_well_formed(m); }

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

void run_cb_rows(CpuLevel level, const CodebookRows& m, std::span<const float> z, uint64_t first, uint64_t end,
                 float out[kCbRowSums]) {
  // Type 0 is read in whole blocks of 160, so 400 columns need 480 values in z; the other types
  // need just the columns.
  uint64_t z_wanted = m.type == 0 ? (m.cols + 159) / 160 * 160 : m.cols;
  // first > end is ruled out before end - first is taken, as the unsigned difference would
  // otherwise wrap to a huge count.
  if (!matrix_sizes_fit(m) || first > end || end > m.rows || end - first > kCbRowSums || z.size() < z_wanted)
    fatal("rows " + n(first) + " to " + n(end) + " of " + n(m.rows) + ", z of " + n(z.size()) + " values, " +
          n(kCbRowSums) + " sums");
  int row = level_row(level);
  kCpuKernelTable.entries[row][m.type](m, z.data(), first, end, out);
}

void run_cb_rows_multi(CpuLevel level, const CodebookRows& m, std::span<const std::span<const float>> tokens,
                       uint64_t first, uint64_t end, std::span<const std::span<float>> outs) {
  // Type 0 is refused since the tables below start at type 1 and are indexed by type - 1.
  if (!matrix_sizes_fit(m) || m.type == 0 || tokens.empty() || tokens.size() > 4 || outs.size() != tokens.size() ||
      first > end || end > m.rows)
    fatal("rows " + n(first) + " to " + n(end) + " of " + n(m.rows) + ", " + n(tokens.size()) + " tokens");
  // Each token and each output is measured on its own, because the kernels get bare pointers and
  // cannot see a length.
  for (size_t t = 0; t < tokens.size(); ++t)
    if (tokens[t].size() < m.cols || outs[t].size() < end - first) fatal("the tokens' values or sums are short");
  int row = level_row(level);

  // First index is the level row, second the matrix type less one; the two tables after it are
  // laid out alike.
  static constexpr RowKernel one[3][3] = {
      {rows_scalar_k4_x1, rows_scalar_k8_x1, rows_scalar_k16_x1},
      {rows_avx2_k4_x1, rows_avx2_k8_x1, rows_avx2_k16_x1},
      {rows_avx512_k4_x1, rows_avx512_k8_x1, rows_avx512_k16_x1},
  };
  static constexpr RowKernelN two[3][3] = {
      {rows_scalar_k4_x2, rows_scalar_k8_x2, rows_scalar_k16_x2},
      {rows_avx2_k4_x2, rows_avx2_k8_x2, rows_avx2_k16_x2},
      {rows_avx512_k4_x2, rows_avx512_k8_x2, rows_avx512_k16_x2},
  };
  static constexpr RowKernelN four[3][3] = {
      {rows_scalar_k4_x4, rows_scalar_k8_x4, rows_scalar_k16_x4},
      {rows_avx2_k4_x4, rows_avx2_k8_x4, rows_avx2_k16_x4},
      {rows_avx512_k4_x4, rows_avx512_k8_x4, rows_avx512_k16_x4},
  };
  const float* zs[4] = {};
  float* os[4] = {};
  for (size_t t = 0; t < tokens.size(); ++t) {
    zs[t] = tokens[t].data();
    os[t] = outs[t].data();
  }
  int type = m.type - 1;
  switch (tokens.size()) {
    case 1: one[row][type](m, zs[0], first, end, os[0]); break;
    case 2: two[row][type](m, zs, first, end, os); break;
    case 3:
      // Three tokens run as a pair and a single. Tokens do not share sums, so the results equal
      // those of three single calls.
      two[row][type](m, zs, first, end, os);
      one[row][type](m, zs[2], first, end, os[2]);
      break;
    // Only four tokens can arrive here, as the check at the top allows 1 to 4.
    default: four[row][type](m, zs, first, end, os); break;
  }
}

void run_cb_cols(CpuLevel level, const CodebookRows& m, std::span<const std::span<const float>> xs, uint64_t col0,
                 std::span<const std::span<float>> outs) {
  if (!matrix_sizes_fit(m) || m.type == 0 || col0 + kColBlock > m.cols || xs.empty() || xs.size() > 2 ||
      outs.size() != xs.size())
    fatal("outputs " + n(col0) + " of " + n(m.cols) + ", " + n(xs.size()) + " tokens");
  for (size_t u = 0; u < xs.size(); ++u)
    if (xs[u].size() < m.rows || outs[u].size() < kColBlock) fatal("the activations or outputs are short");
  // The second pointer stays null for one token; the one-token kernels below are handed only the
  // first.
  const float* x[2] = {xs[0].data(), xs.size() > 1 ? xs[1].data() : nullptr};
  float* o[2] = {outs[0].data(), outs.size() > 1 ? outs[1].data() : nullptr};
  int row = level_row(level);
  int type = m.type - 1;
  // The scalar members take a span and choose the token count themselves, so they have a separate
  // table. The vector tables therefore start at avx2 and are indexed by row - 1.
  if (row == 0) {
    static constexpr void (*scalar[3])(const CodebookRows&, std::span<const float* const>, uint64_t,
                                       float* const*) = {scalar_cols<1>, scalar_cols<2>, scalar_cols<3>};
    scalar[type](m, std::span<const float* const>(x, xs.size()), col0, o);
    return;
  }
  static constexpr ColKernel one[2][3] = {{cols_avx2_k4_x1, cols_avx2_k8_x1, cols_avx2_k16_x1},
                                          {cols_avx512_k4_x1, cols_avx512_k8_x1, cols_avx512_k16_x1}};
  static constexpr ColKernel2 two[2][3] = {{cols_avx2_k4_x2, cols_avx2_k8_x2, cols_avx2_k16_x2},
                                           {cols_avx512_k4_x2, cols_avx512_k8_x2, cols_avx512_k16_x2}};
  if (xs.size() == 1)
    one[row - 1][type](m, x[0], col0, o[0]);
  else
    two[row - 1][type](m, x, col0, o);
}

void run_cb_chunk(CpuLevel level, const CodebookRows& m, std::span<const float> x, uint64_t col0,
                  float out[kChunkRoom]) {
  // The step between chunks: col0 must be a multiple of 160 for type 0 and of 256 for the others.
  uint64_t width = m.type == 0 ? 160 : 256;
  if (!matrix_sizes_fit(m) || x.size() < m.rows || col0 % width != 0 || col0 >= m.cols)
    fatal(n(m.rows) + " neurons of " + n(m.cols) + " outputs, " + n(x.size()) + " activations, outputs " + n(col0) +
          " on, room for " + n(kChunkRoom));
  static constexpr ChunkKernel kernels[3][4] = {
      {chunk_scalar_k3, chunk_scalar_k4, chunk_scalar_k8, chunk_scalar_k16},
      {chunk_avx2_k3, chunk_avx2_k4, chunk_avx2_k8, chunk_avx2_k16},
      {chunk_avx512_k3, chunk_avx512_k4, chunk_avx512_k8, chunk_avx512_k16},
  };
  int row = level_row(level);
  // The type 0 kernels want the chunk's number, so col0 = 320 is passed as 2; the others get the
  // column itself.
  kernels[row][m.type](m, x.data(), m.type == 0 ? col0 / 160 : col0, out);
}

void run_hb_rows(CpuLevel level, const HbView& m, std::span<const float> x, uint64_t first, uint64_t end,
                 float sums[kHbTileRows]) {
  // The limit of kHbTileRows is the room in sums, so a longer range has to be split by the caller,
  // as the tiles of a pair do.
  if (!hb_sizes_fit(m) || first > end || end > m.rows || end - first > kHbTileRows || x.size() < m.cols)
    fatal("rows " + n(first) + " to " + n(end) + " of " + n(m.rows) + ", z of " + n(x.size()) + " values, " +
          n(end - first) + " sums");
  hb_kernels.rows[level_row(level)](m, x.data(), first, end, sums);
}

void run_hb_down(CpuLevel level, const HbView& m, std::span<const HbEntry> entries, std::span<float> acc) {
  bool fits = hb_sizes_fit(m) && acc.size() >= m.cols;
  // Each neuron number is checked before the kernel starts, since the kernel uses it unchecked to
  // find a row. An empty list passes.
  for (const HbEntry& e : entries) fits = fits && e.neuron < m.rows;
  if (!fits) fatal(n(acc.size()) + " outputs of " + n(m.cols) + " and a neuron past the " + n(m.rows) + " rows");
  hb_kernels.down[level_row(level)](m, entries.data(), entries.size(), acc.data());
}

}  // namespace pelk
