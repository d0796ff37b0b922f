// Host kernels for codebook rows at instruction-set levels, and their checked dispatchers.
//
// Every level gives the scalar level's bits: each product is one fixed order of single-precision
// fused multiply-adds and additions (32 column lanes, chains over groups in ascending order, a
// fixed halving tree), so a level may only do several of those operations at once. The vector
// members live in one translation unit per level; this header is all their callers see.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "packer/codebook.h"

namespace pelk {

enum class CpuLevel : uint8_t { scalar = 0, neon = 1, avx2 = 2, avx512 = 3 };

// "scalar", "neon", "avx2", "avx512"; "level {n}" for a value outside the four.
std::string cpu_level_name(CpuLevel level);

// The processor's feature words that decide the levels: CPUID leaf 1 ECX, leaf 7 sub-leaf 0 EBX
// and the operating system's enabled state XCR0 (0 when OSXSAVE is not reported).
struct CpuFeatureWords {
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;
  uint64_t xcr0 = 0;
};

// Whether a computer with these feature words runs the kernels of `level` (a pure function, so
// that every combination can be tried on any computer).
bool cpu_level_available_with(const CpuFeatureWords& words, CpuLevel level);

// This computer's feature words, read once per process.
const CpuFeatureWords& cpu_feature_words();

// Whether this computer runs the kernels of `level`.
bool cpu_level_available(CpuLevel level);

// "the {} kernel cannot run on this computer".
std::string level_cannot_run_text(CpuLevel level);

inline constexpr std::string_view kKernelNotRunHere = "a kernel this computer does not run";

// out[32 i + L] = table[floor(bytes[L] / 3^i) mod 3] for i = 0..4, L = 0..31.
void decode_ternary_block(float out[160], const float table[16], const uint8_t bytes[32]);

// Sums of one call of run_cb_rows: a tile of 64 rows.
inline constexpr uint64_t kCbRowSums = 64;

// out[r - first] = the codebook-row product of row r with z, for first <= r < end (at most 64
// rows, any type; a ternary z is in digit-plane order, ceil(cols / 160) x 160 values). A call
// outside the contract ends the work item (fatal) before anything is written.
void run_cb_rows(CpuLevel level, const CodebookRows& m, std::span<const float> z, uint64_t first, uint64_t end,
                 float out[kCbRowSums]);

// outs[t][r - first] = the product of row r with tokens[t], for 1 to 4 token vectors and types 1
// to 3; three vectors are served as two and one. A call outside the contract ends the work item.
void run_cb_rows_multi(CpuLevel level, const CodebookRows& m, std::span<const std::span<const float>> tokens,
                       uint64_t first, uint64_t end, std::span<const std::span<float>> outs);

// Outputs of one call of run_cb_cols per token, and the room of one call of run_cb_chunk.
inline constexpr uint64_t kColBlock = 128;
inline constexpr uint64_t kChunkRoom = 256;

// outs[u][j] = sum over rows r, in ascending order, of w(r, col0 + j) x xs[u][r] (one fused
// multiply-add a row) for j < 128 and one or two tokens u; m is a neuron-major down matrix of
// type 1 to 3 and col0 a multiple of 128. A call outside the contract ends the work item.
void run_cb_cols(CpuLevel level, const CodebookRows& m, std::span<const std::span<const float>> xs, uint64_t col0,
                 std::span<const std::span<float>> outs);

// The same sums for one token over one chunk: 256 columns from col0 for t1 to t3, 160 (fewer
// in the last chunk) for t0, written to out[0 .. n); the rest of out is left as it was.
void run_cb_chunk(CpuLevel level, const CodebookRows& m, std::span<const float> x, uint64_t col0,
                  float out[kChunkRoom]);

// ---- Zurezuzizud rows ---------------------------------------------------------------

// Neurons of one row call of run_hb_rows.
inline constexpr uint64_t kHbTileRows = 128;

// One active neuron of a pair: its row and its bf16 value h held as f32.
struct HbEntry {
  uint32_t neuron = 0;
  float value = 0.0f;
};

// sums[r - first] = row r of m times x for first <= r < end (at most 128 rows): per group of 32
// columns, lane j takes x[j] T[c(j)], then a fused x[j + 16] T[c(j + 16)], then a fused times the
// group's scale; the 16 lanes end in a halving tree. A call outside the contract ends the work item.
void run_hb_rows(CpuLevel level, const HbView& m, std::span<const float> x, uint64_t first, uint64_t end,
                 float sums[kHbTileRows]);

// acc[0 .. cols) = +0.0, then for every entry in order and every column, one fused multiply-add of
// (group scale x h) and the row's table value. A call outside the contract ends the work item.
void run_hb_down(CpuLevel level, const HbView& m, std::span<const HbEntry> entries, std::span<float> acc);

}  // namespace pelk
