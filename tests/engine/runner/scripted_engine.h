// A host-only engine behind the runner's engine face: its made tokens and logits follow a script
// (or a rule of the position and the last id fed), its calls are recorded, and any operation can
// be told to fail. The tests of the request loop, its tool and its fuzz target run over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/qx_face.h"

namespace pelk {

struct ScriptedEngine : QxFace {
  // The model.
  std::vector<uint64_t> eos = {2};
  bool mtp_head = false, mtp_part = false;
  uint64_t limit = 64;
  uint64_t vocab = 64;
  uint64_t layers = 2;
  std::vector<bool> layer_experts = {true, true, true};  // the last: the MTP part

  // The script. Logits of a position: rows[(cached - 1) % rows.size()] when given, else the rule
  // scripted_logit(i, cached - 1, last id). Made tokens: `tokens` in order when given (cycling),
  // else the argmax of the logits. The values are rounded to bf16 as the buffer holds them.
  std::vector<std::vector<float>> rows;
  std::vector<uint32_t> tokens;
  uint64_t right_a_pass = 1;  // draft guesses that come true in each pass of qx_generate
  // An operation named here fails with its text: "reset", "logits", "prefill", "decode",
  // "generate", "give_back", "long_prompt"; counted calls: fail at the n-th (from 1), "name#n".
  std::map<std::string, std::string> failures;
  std::vector<std::optional<uint64_t>> free_bytes = {uint64_t{8} << 30};  // cycling

  // The record.
  std::vector<std::string> calls;
  std::vector<uint32_t> fed;  // every id fed since the last rewind
  std::vector<bool> traced;   // whether the calling thread kept a timing trace, at each prefill and decode
  uint64_t made = 0;          // tokens made over the engine's life
  uint64_t free_asked = 0;

  // The engine's own state.
  uint64_t cached = 0;
  uint64_t reuse = 0;
  bool census = false, whole = true, skinny = true, segmented = false;
  uint64_t draft_rows = 0;
  float min_p = 0.0f;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  GuardedCell<std::shared_ptr<QxTokenListener>> listener;
  GuardedCell<std::optional<QxSampling>> sampling;
  GuardedCell<std::vector<CudaGraph>> graphs;

  std::vector<uint64_t> end_ids() const override { return eos; }
  bool has_mtp_head() const override { return mtp_head; }
  bool has_mtp_part() const override { return mtp_part; }
  uint64_t context_limit() const override { return limit; }
  uint64_t vocab_size() const override { return vocab; }
  uint64_t layer_count() const override { return layers; }
  std::string description() override { return "a scripted engine"; }
  uint64_t cached_length() const override { return cached; }
  void rewind_cursors() override;
  Status reset_qx_buffers() override;
  Result<std::vector<uint16_t>, std::string> read_logits_bf16() override;
  std::optional<uint64_t> gpu_free_bytes() override;
  std::shared_ptr<std::atomic<bool>> stopped_flag() override { return stopped; }
  GuardedCell<std::shared_ptr<QxTokenListener>>& token_slot() override { return listener; }
  GuardedCell<std::optional<QxSampling>>& sampler_slot() override { return sampling; }
  GuardedCell<std::vector<CudaGraph>>& graph_set() override { return graphs; }
  uint64_t reuse_count() const override { return reuse; }
  void set_reuse_count(uint64_t n) override { reuse = n; }
  bool census_switch() const override { return census; }
  void set_census_switch(bool on) override { census = on; }
  bool whole_switch() const override { return whole; }
  void set_whole_switch(bool on) override { whole = on; }
  bool skinny_switch() const override { return skinny; }
  void set_skinny_switch(bool on) override { skinny = on; }
  bool segmented_switch() const override { return segmented; }
  void set_segmented_switch(bool on) override { segmented = on; }
  uint64_t draft_vocab() const override { return draft_rows; }
  void set_draft_vocab(uint64_t rows_) override { draft_rows = rows_; }
  float draft_min_p() const override { return min_p; }
  void set_draft_min_p(float p) override { min_p = p; }
  bool has_layer_experts(uint64_t layer) const override;
  Status give_back_places(uint64_t layer) override;
  Result<std::vector<uint64_t>, std::string> make_long_prompt_buffers(uint64_t bytes) override;
  Result<TokenRecord, std::string> qx_prefill(std::span<const uint32_t> ids) override;
  Result<TokenRecord, std::string> qx_decode(uint32_t token) override;
  Result<QxOutcome, std::string> qx_generate(std::span<const uint32_t> prompt, uint64_t budget, uint64_t drafts,
                                             std::span<const uint32_t> stop_ids) override;
  void qx_emit_tokens(std::span<const TokenRecord> made_tokens) override;

  // The f32 logits of the current position, before the bf16 rounding.
  std::vector<float> logits_now() const;
  // The failure text of the operation's next call, when it is to fail (counts the call).
  std::optional<std::string> failing(const std::string& name);
  std::map<std::string, uint64_t> counts;
};

// The rule's logit of entry i at position p after id `last`: distinct steps of 1/8 over the
// vocabulary (exact in bf16), the argmax moving with p and `last`.
float scripted_logit(uint64_t i, uint64_t p, uint32_t last, uint64_t vocab);

// The bf16 bits of an f32, rounded to nearest even (NaN kept a NaN).
uint16_t to_bf16(float v);

}  // namespace pelk
