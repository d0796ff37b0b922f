// First-set-up calibration: the built-in corpus runs through the model on its own dense engine
// (built without KV tables), which measures how the key and value channels spread over exponent
// classes, chooses the bases of the lossless KV cache, measures what its leaves need with them,
// sweeps every token of the vocabulary alone, and decides whether the cache takes the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "calib/corpus.h"
#include "calib/probe.h"
#include "chat/chat.h"
#include "core/kv_tables.h"
#include "models/dense/engine.h"
#include "tokenizer/tokenizer.h"

namespace pelk {


struct CalibRequest {
  std::string model;       // the model's name as the caller gave it
  uint64_t positions = 0;  // the positions asked; the tables cover kv_table_span of them
};

// Shows a progress text on the status line.
using CalibStatus = std::function<void(std::string_view)>;

// ---- the rules, pure ------------------------------------------------------------------------

// The length of each calibration sequence: the span, or one less than the model's position limit
// when that is set and not beyond span + 64.
uint64_t calibration_length(uint64_t span, uint64_t max_positions);

// One step of the vocabulary sweep: ids first .. first + n - 1; `direct` when the embedding rows
// can be unpacked straight into the residual stream (first and n multiples of 64).
struct SweepStep {
  uint64_t first = 0, n = 0;
  bool direct = false;
  bool operator==(const SweepStep&) const = default;
};
// Steps of max(64, min(vocab, rows)) ids with the low 6 bits cleared.
std::vector<SweepStep> sweep_steps(uint64_t vocab, uint64_t rows);

// Whether the larger held-out rate (a NaN yields the other) is above 0.0015.
bool kv_refused(double key_rate, double value_rate);

// The kinds of the documents, in byte order without repeats.
std::vector<std::string> calib_kinds(const std::vector<CorpusDoc>& docs);

// Bases from the histogram (kinds x 2 x layers x channels x 128 counts): the final bases
// (2 x layers x channels) and, per kind, the bases had that kind never been seen.
struct CalibBases {
  std::vector<uint8_t> bases;
  std::vector<uint8_t> held_out;
};
CalibBases choose_bases(std::span<const uint32_t> histogram, uint64_t kinds, uint64_t layers, uint64_t channels);

// The "per_kind", "per_tensor" and "held_out_rate" objects from the exception counters
// (kinds x 2 x layers) and the value counts (kinds x layers); `refused` from the held-out rates.
struct RateMeta {
  KvReport per_kind, per_tensor, held_out_rate;
  double key_rate = 0, value_rate = 0;
};
RateMeta exception_rate_meta(const std::vector<std::string>& kinds, uint64_t layers,
                             std::span<const uint64_t> exceptions, std::span<const uint64_t> value_counts);

// The measured layer blocks: each one's total need, bay need (needs beyond the 3 a leaf holds
// itself) and first position, layer by layer in the order the items were noted.
struct LeafBlocks {
  std::vector<int64_t> totals, bay_needs;
  std::vector<uint64_t> depths;
};
LeafBlocks leaf_blocks(std::span<const BlockItem> items, std::span<const uint32_t> block_needs, uint64_t layers,
                       uint64_t blocks, uint64_t kv_heads);
KvReport leaves_meta(const LeafBlocks& leaves);
KvReport by_depth_meta(const LeafBlocks& leaves, uint64_t span);

// ---- calibration ---------------------------------------------------------------------------------

// Measures the model on `engine` (built without tables) and returns its tables; a refused model's
// tables carry the refusal text. Errors of the steps it calls are returned unchanged.
Result<KvTables, std::string> calibrate_kv_tables(DenseEngine& engine, const Tokenizer& tokenizer, const Chat* chat,
                                                  const CalibRequest& request, const CalibStatus& status);

// The store's calibrator: builds the dense engine on the folder for calibration (rows 4,096, no
// tables, no graphs) on GPU `device`, loads the folder's tokenizer and chat template, calibrates.
KvCalibrator dense_kv_calibrator(int32_t device);

}  // namespace pelk
