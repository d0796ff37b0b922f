// The qwen4x engine behind the runner's engine face: each operation of the face is the engine's
// own field or request operation.
#pragma once

#include <memory>

#include "models/qwen4x/engine.h"
#include "runner/qx_face.h"

namespace pelk {

// Lets the runner drive a built qwen4x engine through the QxFace interface. The adapter holds a
// reference and nothing else, so cursors, slots and switches are the engine's own, and two
// adapters over one engine would see the same state. The engine must outlive the adapter; QxRunner
// ensures this by declaring the face after the engine, so that the face is destroyed first.
class QxEngineFace final : public QxFace {
 public:
  explicit QxEngineFace(Qwen4xEngine& engine) : e_(engine) {}

  std::vector<uint64_t> end_ids() const override;
  bool has_mtp_head() const override;
  bool has_mtp_part() const override;
  uint64_t context_limit() const override;
  uint64_t vocab_size() const override;
  uint64_t layer_count() const override;
  std::string description() override;

  uint64_t cached_length() const override;
  void rewind_cursors() override;
  Status reset_qx_buffers() override;
  Result<std::vector<uint16_t>, std::string> read_logits_bf16() override;
  // An empty result means the reading failed, which is different from a reading of 0 bytes;
  // answer_qx_line skips its memory check in that case.
  std::optional<uint64_t> gpu_free_bytes() override;

  std::shared_ptr<std::atomic<bool>> stopped_flag() override;
  GuardedCell<std::shared_ptr<QxTokenListener>>& token_slot() override;
  GuardedCell<std::optional<QxSampling>>& sampler_slot() override;
  GuardedCell<std::vector<CudaGraph>>& graph_set() override;
  uint64_t reuse_count() const override;
  void set_reuse_count(uint64_t n) override;
  bool census_switch() const override;
  void set_census_switch(bool on) override;
  bool whole_switch() const override;
  void set_whole_switch(bool on) override;
  bool skinny_switch() const override;
  void set_skinny_switch(bool on) override;
  bool segmented_switch() const override;
  void set_segmented_switch(bool on) override;
  uint64_t draft_vocab() const override;
  void set_draft_vocab(uint64_t rows) override;
  float draft_min_p() const override;
  void set_draft_min_p(float p) override;

  bool has_layer_experts(uint64_t layer) const override;
  Status give_back_places(uint64_t layer) override;
  Result<std::vector<uint64_t>, std::string> make_long_prompt_buffers(uint64_t bytes) override;

  Result<TokenRecord, std::string> qx_prefill(std::span<const uint32_t> ids) override;
  Result<TokenRecord, std::string> qx_decode(uint32_t token) override;
  Result<QxOutcome, std::string> qx_generate(std::span<const uint32_t> prompt, uint64_t budget, uint64_t drafts,
                                             std::span<const uint32_t> stop_ids) override;
  void qx_emit_tokens(std::span<const TokenRecord> made) override;

  // Gives the concrete engine for work that the face does not cover; changes made through it show
  // up in the face at once.
  Qwen4xEngine& engine() { return e_; }

 private:
  // Const here covers the adapter and not the engine, so a const method may still hand out experts
  // that can be changed.
  QxLayerExperts* layer_experts(uint64_t layer) const;
  // Not owned: destroying the adapter leaves the engine as it is.
  Qwen4xEngine& e_;
};

}  // namespace pelk
