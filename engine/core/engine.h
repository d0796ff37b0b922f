// The interface every model-family engine implements, and the part of it the scheduler loop
// drives batch by batch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/requests.h"
#include "core/sampler.h"

namespace pelk {

class Engine {
 public:
  virtual ~Engine() = default;
  // The longest context in tokens one request may reach; no GPU work.
  virtual uint64_t context_limit() const = 0;
  // Answers one request on the calling thread; on_token answers whether to go on. The finish
  // reason is 0 for an end token, 1 for length, 2 when the callback stopped it.
  virtual Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt,
                                                         const SamplingParams& params,
                                                         const std::function<bool(uint32_t)>& on_token) = 0;
};

// One row's result of a step: the GPU's argmax token and its top 64 candidates.
struct StepRow {
  uint32_t argmax = 0;
  std::vector<TokenCandidate> candidates;
};

// A prompt chunk: the tokens of positions start .. start + tokens - 1 of a sequence whose KV
// lives in slots (slot b holds positions 16 b .. 16 b + 15).
struct PromptChunk {
  std::span<const uint32_t> tokens;
  uint64_t start = 0;
  std::span<const int32_t> slots;
  bool want_logits = false;
};

// One sequence of a decode step: its slots, the position computed and the token there.
struct DecodeRow {
  std::span<const int32_t> slots;
  uint64_t position = 0;
  uint32_t token = 0;
};

// What the KV cache reported since the last take: slots whose KV was lost or changed, and
// whether it overflowed (every stored sequence is suspect).
struct KvEvents {
  std::vector<int32_t> lost;
  std::vector<int32_t> changed;
  bool overflow = false;
};

class BatchEngine : public Engine {
 public:
  virtual uint64_t row_capacity() const = 0;  // most positions of one prompt chunk
  virtual uint64_t slot_count() const = 0;    // the KV cache's 16-position chunks
  virtual std::vector<uint64_t> eos_ids() const = 0;
  // Computes a chunk and keeps its KV; the last row's result when asked for.
  virtual Result<std::optional<StepRow>, std::string> run_prompt_chunk(const PromptChunk& chunk) = 0;
  // One decode step of 1 to 8 rows, one result per row.
  virtual Result<std::vector<StepRow>, std::string> run_decode(std::span<const DecodeRow> rows) = 0;
  // The full logits of a row of the last step, read back from the device.
  virtual Result<std::vector<float>, std::string> read_logits(size_t row) = 0;
  // Returns slots to the KV cache; it keeps nothing of them.
  virtual std::optional<std::string> release_slots(std::span<const int32_t> slots) = 0;
  // Moves the pending KV reports out.
  virtual KvEvents take_kv_events() = 0;
};

}  // namespace pelk
