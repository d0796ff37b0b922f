// The engine as the offloaded-pack runner sees it: the few fields and operations of a built qwen4x
// engine that the request loop, the settings request, the runner start and the HTTP mode touch.
// The qwen4x engine stands behind it in the runner; a scripted engine stands behind it in tests.
// One request at a time, from the runner's thread; a slot taken while taken stops the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/guarded_cell.h"
#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/requests.h"

namespace pelk {

// What a whole request gives: the made tokens (each with its id), the passes, the draft guesses,
// the guesses that were right and the prompt's whole milliseconds.
using QxOutcome = GenerateResult;

class QxFace {
 public:
  virtual ~QxFace() = default;

  // The model.
  // End-of-sequence ids: 64-bit items whose low 32 bits are the ids.
  virtual std::vector<uint64_t> end_ids() const = 0;
  virtual bool has_mtp_head() const = 0;
  virtual bool has_mtp_part() const = 0;
  virtual uint64_t context_limit() const = 0;  // tokens a sequence may reach
  virtual uint64_t vocab_size() const = 0;     // entries of the logits buffer
  virtual uint64_t layer_count() const = 0;    // the MTP layer is number layer_count()
  // "{gpu} (sm_{}{}): weights ... GiB in use", as the start logs it.
  virtual std::string description() = 0;

  // The sequence the caches hold.
  virtual uint64_t cached_length() const = 0;
  // The cached length becomes 0 and both position cursors take their start value.
  virtual void rewind_cursors() = 0;
  // The three per-sequence state buffers zeroed on the engine's stream, in their order, then the
  // stream waited for; the failing driver call's text otherwise.
  virtual Status reset_qx_buffers() = 0;
  // After waiting for the stream: the bf16 logits of the last position fed, one a vocabulary entry.
  virtual Result<std::vector<uint16_t>, std::string> read_logits_bf16() = 0;
  // The GPU's free bytes in the engine's context; none when the driver cannot say.
  virtual std::optional<uint64_t> gpu_free_bytes() = 0;

  // Slots and flags shared with the requests.
  // Set by a token receiver to stop the decode; a second handle for the receiver.
  virtual std::shared_ptr<std::atomic<bool>> stopped_flag() = 0;
  // At most one receiver of made token ids.
  virtual GuardedCell<std::shared_ptr<QxTokenListener>>& token_slot() = 0;
  // At most one request sampler; empty: greedy.
  virtual GuardedCell<std::optional<QxSampling>>& sampler_slot() = 0;
  // The captured graphs the decode step replays.
  virtual GuardedCell<std::vector<CudaGraph>>& graph_set() = 0;
  // Prompt tokens the caches already hold; `qx_generate` consumes it and sets it back to 0.
  virtual uint64_t reuse_count() const = 0;
  virtual void set_reuse_count(uint64_t n) = 0;
  // When set, the draft decode clears it and resets the kernel census before its passes.
  virtual bool census_switch() const = 0;
  virtual void set_census_switch(bool on) = 0;
  virtual bool whole_switch() const = 0;  // the prompt pass may take the prompt layer by layer
  virtual void set_whole_switch(bool on) = 0;
  virtual bool skinny_switch() const = 0;
  virtual void set_skinny_switch(bool on) = 0;
  virtual bool segmented_switch() const = 0;
  virtual void set_segmented_switch(bool on) = 0;
  virtual uint64_t draft_vocab() const = 0;
  virtual void set_draft_vocab(uint64_t rows) = 0;
  virtual float draft_min_p() const = 0;
  virtual void set_draft_min_p(float p) = 0;

  // The layers' GPU places.
  // Whether the layer (layer_count(): the MTP part) has its experts object.
  virtual bool has_layer_experts(uint64_t layer) const = 0;
  // The layer's experts take their places back.
  virtual Status give_back_places(uint64_t layer) = 0;
  // Lends the places of as many layers as a long prompt's buffers of `bytes` need; their numbers.
  virtual Result<std::vector<uint64_t>, std::string> make_long_prompt_buffers(uint64_t bytes) = 0;

  // The request operations.
  // Feeds ids after the cached ones; the token that follows. "an empty prompt"; "{} tokens and {}
  // more, where a sequence may reach {}".
  virtual Result<TokenRecord, std::string> qx_prefill(std::span<const uint32_t> ids) = 0;
  // Feeds one token; the next. "a sequence may reach {} positions".
  virtual Result<TokenRecord, std::string> qx_decode(uint32_t token) = 0;
  // A whole request with `drafts` guesses a pass (kept within 1 to 7): the prompt after the reused
  // tokens, then tokens up to the budget, a stop id, a full context or the stopped flag; each batch
  // of new tokens goes to the token slot's receiver.
  virtual Result<QxOutcome, std::string> qx_generate(std::span<const uint32_t> prompt, uint64_t budget,
                                                     uint64_t drafts, std::span<const uint32_t> stop_ids) = 0;
  // Hands the tokens' ids, as one list, to the token slot's receiver when there is one.
  virtual void qx_emit_tokens(std::span<const TokenRecord> made) = 0;
};

}  // namespace pelk
