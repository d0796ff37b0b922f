// The hashed n-gram embedding of a qwen4x model, read in place: its tables found, checked and
// mapped from the checkpoint's files (bf16 rows, or NF4 rows of a bf16 scale then 4-bit codes),
// and a chunk of token ids turned into the rows of every head on the host. Also the mapping of
// any 2-D checkpoint tensor as a row table (the token embedding).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/checkpoint.h"
#include "weights/map.h"
#include "weights/qwen4x_config.h"

namespace pelk {

struct MappedTable {
  std::shared_ptr<PackMapping> mapping;
  uint64_t data_start = 0;  // in the file
  uint64_t rows = 0;
  uint64_t row_bytes = 0;
  const uint8_t* row(uint64_t r) const { return mapping->data + data_start + r * row_bytes; }
};

// One mapping per file for the length of a load, by the file's normalised path.
using MappingCache = std::unordered_map<std::string, std::shared_ptr<PackMapping>>;

Result<MappedTable, std::string> map_table_tensor(const Checkpoint& checkpoint, const std::string& name,
                                                  const std::string& dtype, MappingCache& cache,
                                                  uint64_t element_bytes);
// The tensor's bytes as 8-byte little-endian integers (the dtype is not checked).
Result<std::vector<int64_t>, std::string> read_i64_tensor(const Checkpoint& checkpoint, const std::string& name);

struct NgramTables {
  std::vector<MappedTable> shards;
  std::vector<uint64_t> vocab_sizes;  // one a head
  std::vector<uint64_t> offsets;      // one a head: its region's first row
  uint64_t rows_per_shard = 0;
  uint64_t heads = 0;
  uint64_t heads_per_ngram = 0;  // U: heads below it are bigram heads
  uint64_t values_per_head = 0;  // d
  std::array<int64_t, 3> multipliers{};
  uint32_t separator = 0;
  bool nf4 = false;
  uint64_t position_bytes() const { return heads * 2 * values_per_head; }
};

// Nothing for a model without an n-gram embedding.
Result<std::optional<NgramTables>, std::string> read_ngram_tables(const Checkpoint& checkpoint,
                                                                  const Qwen4xConfig& config, MappingCache& cache);

// The 16 NormalFloat4 levels, by code.
extern const std::array<float, 16> kNf4Levels;

// The table row of head i for the token a after b after c (c taken as the separator when b is one).
uint64_t ngram_row(const NgramTables& tables, uint32_t a, uint32_t b, uint32_t c, uint64_t head);

// The positions a scoped thread takes and the number of threads: none below 128 positions.
std::pair<uint64_t, uint64_t> ngram_split(uint64_t positions);

// Fills out (at least n x position_bytes) with the chunk's rows, position by position, head by head;
// `context` holds the token two before the chunk, then the one just before it.
void compute_ngram_rows(const NgramTables& tables, std::array<uint32_t, 2> context, std::span<const uint32_t> tokens,
                        std::span<uint8_t> out);
std::vector<uint8_t> ngram_rows_buffer(const NgramTables& tables, std::array<uint32_t, 2> context,
                                       std::span<const uint32_t> tokens);

// Copies row `id` of the table into consecutive slots of `out` for each id; an id past the table is refused.
Status gather_table_rows(const MappedTable& table, std::span<const uint32_t> ids, std::span<uint8_t> out,
                         uint64_t slot_bytes);

}  // namespace pelk
