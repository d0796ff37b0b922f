// Experts in the host block form of the Int4, Int5 and Int6 layouts: the two inner kernels, the
// builders of the form, and the products of a layer's host pairs on the host pool.
//
// A row of a matrix is columns / 32 blocks: a plane of 4-bit nibbles (16 bytes a block), for 5 and
// 6 bits a plane of high bits (4 or 8 bytes a block), padded to 16 bytes; one bf16 scale per block.
// These are the bytes of the packer's row layouts. The kernels read a block as 32 lanes, lane m
// (m < 16) the low nibble of nibble byte m and lane 16 + m its high nibble, so input and output
// rows are in lane order: position 32b + m holds column 32b + kLaneOrder[m].
//
// Every level gives the scalar level's bits: the roundings below are one fixed order of f32
// multiplies and fused multiply-adds, and a vector level only does several of them at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/poison.h"
#include "base/result.h"
#include "cpu/cpu_experts.h"
#include "cpu/cpu_simd.h"

namespace pelk {

// The element of a block that lane m holds.
inline constexpr std::array<uint8_t, 32> kLaneOrder = {0,  4,  1,  5,  8,  12, 9,  13, 16, 20, 17,
                                                       21, 24, 28, 25, 29, 2,  6,  3,  7,  10, 14,
                                                       11, 15, 18, 22, 19, 23, 26, 30, 27, 31};

// A borrowed expert matrix in the host block form.
struct BlockMatrix {
  std::span<const uint8_t> codes;   // rows x stride bytes
  std::span<const uint8_t> scales;  // bf16 LE, rows x columns / 32 values, row-major
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint32_t bits = 0;  // 4, 5 or 6
};

// Code bytes of one row: bits x columns / 8, rounded up to a multiple of 16.
uint64_t block_row_stride(uint32_t bits, uint64_t columns);

// Bits 4 to 6, rows and columns not 0, columns in runs of 32 and both arrays of their sizes.
bool block_matrix_valid(const BlockMatrix& m);

// A matrix in the host block form that owns its bytes.
struct OwnedBlockMatrix {
  std::vector<uint8_t> data;
  std::vector<uint8_t> scales;
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint32_t bits = 0;

  BlockMatrix view() const { return {data, scales, rows, columns, bits}; }
};

// sums[r - first] = row r . z for first <= r < end, z in lane order: per block, lane m < 16 takes
// w(m) z(m), then fused w(m + 16) z(m + 16), then fused times the block's scale into its
// accumulator; the 16 accumulators end in a halving tree. A malformed call ends the work item
// ("rows {} to {} of {}, z of {} values, {} sums") before anything is written; the caller vouches
// for end <= rows and room for the sums.
void block_row_sums(CpuLevel level, const BlockMatrix& m, std::span<const float> z, uint64_t first, uint64_t end,
                    std::span<float> sums);

// out[0 .. columns) = +0, then for each neuron in list order and each block, h = value x scale and
// one fused multiply-add of each lane's weight and h (out in lane order). A malformed call ends
// the work item ("{} outputs of {} and a neuron past the {} rows") before anything is written.
void add_neuron_rows(CpuLevel level, const BlockMatrix& m, std::span<const HbEntry> neurons, std::span<float> out);

// Packs one code byte per weight (row-major, below 2^bits) and one bf16 scale per 32 weights.
Result<OwnedBlockMatrix, std::string> encode_block_matrix(uint32_t bits, uint64_t rows, uint64_t columns,
                                                          std::span<const uint8_t> codes,
                                                          std::span<const uint16_t> scales);

// Wraps ready-made host block form bytes after checking their sizes.
Result<OwnedBlockMatrix, std::string> make_block_matrix(uint32_t bits, uint64_t rows, uint64_t columns,
                                                        std::vector<uint8_t> data, std::vector<uint8_t> scales);

// The first error of the workers of one conversion.
struct ConversionError {
  std::mutex lock;
  std::optional<std::string> text;
};

// One worker's run of a conversion from the GPU block tiles (tags 4, 5, 6: 6, 5 and 4 bits) into
// the host block form: experts [worker x run, ...) of the source, as many as the destination
// pieces hold.
struct BlockConversion {
  std::span<uint8_t> data;        // this worker's destination data
  std::span<uint8_t> scales;      // and scales
  std::span<const uint8_t> source_data;    // every expert, tiles end to end
  std::span<const uint8_t> source_scales;  // every expert, scale windows end to end
  ConversionError* error = nullptr;
  uint64_t expert_data = 0;    // destination bytes of one expert
  uint64_t expert_scales = 0;
  uint64_t worker = 0;
  uint64_t run = 0;
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t source_expert_data = 0;  // source bytes of one expert
  uint64_t source_expert_scales = 0;
  uint32_t tag = 0;
};

// Converts the run's experts one at a time; the first failure is kept in the shared error and
// ends this run. A run description that breaks its own sizes ends the worker (fatal).
void convert_block_experts(const BlockConversion& run);

// One (token, expert) pair of the host block products: both matrices [neurons, hidden].
struct BlockJob {
  BlockMatrix first;
  BlockMatrix second;
  uint64_t token = 0;
  float weight = 0.0f;
};

// The state one run of the host block products shares among its work items, one item per block
// of 128 neurons of a pair.
struct PairRun {
  std::vector<uint64_t> block_prefix;  // pairs + 1 entries
  std::span<const BlockJob> jobs;
  std::vector<uint64_t> token_slots;  // all ones for a token without pairs
  CpuLevel level = CpuLevel::scalar;
  std::vector<float> z_rows;  // slot after slot, hidden values each, in lane order
  uint64_t hidden = 0;
  std::vector<std::vector<HbEntry>> cells;
  std::unique_ptr<std::atomic<bool>[]> cell_made;
  std::unique_ptr<std::atomic<uint64_t>[]> remaining;
  std::unique_ptr<std::atomic<uint32_t>[]> neuron_counts;
  std::span<float> out;  // jobs x hidden, natural order
  std::unique_ptr<PoisonLock<char>[]> row_locks;
};

// Neurons of one work item.
inline constexpr uint64_t kBlockNeurons = 128;

// Work item i: the relu-squared activations of its 128 neurons; the item that ends a pair's last
// block finishes the pair. A failure ends the work item.
void run_pair_block(PairRun& run, uint64_t i);

// The pair's active neurons through its second matrix, times its weight, into its output row.
void finish_pair(PairRun& run, uint64_t k);

// prefix[k + 1] - prefix[k] for first <= k < end.
std::vector<uint64_t> blocks_per_pair(std::span<const uint64_t> prefix, uint64_t first, uint64_t end);

// out[k x hidden, (k + 1) x hidden) = job k's weight x its expert on its token's row of z, for
// every job, on the host pool; returns the active neurons of each job, or the error of a call
// refused before any item runs (out then untouched). A failed work item ends the call (fatal).
Result<std::vector<uint32_t>, std::string> run_block_products(CpuLevel level, const Activations& z,
                                                              std::span<const BlockJob> jobs, std::span<float> out,
                                                              uint64_t threads, bool pin);

// The process's level of the host block kernels: chosen by choose_block_level at the first call.
CpuLevel host_block_level();

// The widest level this computer runs whose block products give the scalar bits on fixed random
// experts; each level that does not is named on standard error.
CpuLevel choose_block_level();
CpuLevel choose_block_level(const CpuFeatureWords& words);

}  // namespace pelk
