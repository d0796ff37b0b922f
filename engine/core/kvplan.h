// The statistics that calibration fills the KV tables with (the record itself, KvTables, and
// the span rule, kv_table_span, are in kv_tables.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/kv_tables.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

inline constexpr double kKvTablesVersion = 8;

// The q-quantile of the values by two-sided linear interpolation in 32-bit floats, truncated.
int64_t quantile(std::span<const int64_t> values, float q);

// The first bin of the 8 consecutive bins with the largest count (the lowest on a tie).
uint32_t best_base(std::span<const int64_t, 128> histogram);

struct SweepStats {
  std::vector<float> mean_chunks;     // chunks per layer leaf, of the layers within capacity
  std::vector<uint32_t> over;         // layers whose need exceeds the capacity
  std::vector<uint32_t> largest;      // the largest need of the token
};

// Per-token statistics of the vocabulary sweep's needs (rows of `layers` words, one per token).
SweepStats sweep_stats(std::span<const uint32_t> needs, uint64_t layers, uint64_t bay, uint64_t capacity);

// Whether the id decodes to a text that encodes back to the id alone (added tokens never do).
bool is_text_token(const std::unordered_set<uint32_t>& excluded, const Tokenizer& tokenizer, uint32_t id);

// The first 14 pairs of the tables' "store" object, in their documented order.
std::vector<std::pair<std::string, KvReport>> make_store_meta(const SweepStats& stats, uint64_t bay, uint64_t capacity,
                                                              uint64_t swept,
                                                              const std::unordered_set<uint32_t>& excluded,
                                                              const Tokenizer& tokenizer);

std::vector<std::string> layer_names(uint64_t layers);
std::string corpus_digest_hex(std::string_view text);
std::string kv_refusal_text();

}  // namespace pelk
