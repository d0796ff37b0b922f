/*
 * Forwards the runner's engine operations to one built qwen4x engine. Most bodies read or write a
 * field of that engine or pass the call on to a free function, so the state lives in the engine
 * and not in the adapter. Slots and the graph set go out by reference, which lets the runner and
 * the decode work on the same cells. The bodies with steps of their own are the logits read, the
 * cursor rewind and the lookup of a layer's experts.
 */
#include "runner/qx_engine_face.h"

#include "base/error.h"
#include "models/qwen4x/experts.h"
#include "models/qwen4x/long_prompt.h"
#include "models/qwen4x/requests.h"
#include "packer/weights_config.h"

namespace pelk {

// The signed ids of the configuration are only reinterpreted here; make_qx_loop later keeps the
// low 32 bits of each.
std::vector<uint64_t> QxEngineFace::end_ids() const {
  std::vector<uint64_t> ids;
  for (int64_t id : e_.config().eos_token_ids) ids.push_back(uint64_t(id));
  return ids;
}

// Drafting needs the engine's draft state as well as the MTP weights, while has_mtp_part asks for
// the weights alone. qx_generation_request drafts by default only when both answers are yes.
bool QxEngineFace::has_mtp_head() const { return e_.weights.mtp.has_value() && e_.draft.has_value(); }
bool QxEngineFace::has_mtp_part() const { return e_.weights.mtp.has_value(); }
// The limit the request operations' messages name.
uint64_t QxEngineFace::context_limit() const { return e_.positions_limit; }
uint64_t QxEngineFace::vocab_size() const { return e_.config().vocab_size; }
uint64_t QxEngineFace::layer_count() const { return e_.config().num_hidden_layers; }

std::string QxEngineFace::description() {
  return gpu_memory_or_zero(e_.device, e_.weights.device_bytes, layout_name(Layout(e_.weights.main_layout)),
                            e_.working_bytes);
}

uint64_t QxEngineFace::cached_length() const { return e_.position; }

// Changes the engine's host fields only. A fresh prompt also needs reset_qx_buffers, and
// plain_path and the scoring request call the two together.
void QxEngineFace::rewind_cursors() {
  e_.position = 0;
  e_.ngram_history = {e_.config().eos_token_id, e_.config().eos_token_id};
}

// The pelk:: qualifier is needed: the bare name would find this member first, which takes no
// engine.
Status QxEngineFace::reset_qx_buffers() { return pelk::reset_qx_buffers(e_); }

Result<std::vector<uint16_t>, std::string> QxEngineFace::read_logits_bf16() {
  std::vector<uint16_t> row(e_.config().vocab_size);
  if (Status st = sync_stream(e_.device)) return err(*st);
  // The length is in bytes, two for each bf16 value.
  if (Status st = copy_to_host_async(row.data(), e_.logits.ptr, row.size() * 2, e_.device.stream)) return err(*st);
  // The copy is asynchronous, so the row holds the logits only once the stream has been waited for
  // a second time.
  if (Status st = sync_stream(e_.device)) return err(*st);
  return row;
}

std::optional<uint64_t> QxEngineFace::gpu_free_bytes() {
  auto info = get_mem_info();
  if (!info) return std::nullopt;
  return info->first;
}

std::shared_ptr<std::atomic<bool>> QxEngineFace::stopped_flag() { return e_.stop; }
GuardedCell<std::shared_ptr<QxTokenListener>>& QxEngineFace::token_slot() { return e_.listener; }
GuardedCell<std::optional<QxSampling>>& QxEngineFace::sampler_slot() { return e_.sampling; }
GuardedCell<std::vector<CudaGraph>>& QxEngineFace::graph_set() { return e_.graph_cache; }
uint64_t QxEngineFace::reuse_count() const { return e_.reuse; }
void QxEngineFace::set_reuse_count(uint64_t n) { e_.reuse = n; }
bool QxEngineFace::census_switch() const { return e_.census_reset; }
void QxEngineFace::set_census_switch(bool on) { e_.census_reset = on; }
// The names differ on purpose of use: this switch is the engine's layer_by_layer field.
bool QxEngineFace::whole_switch() const { return e_.layer_by_layer; }
void QxEngineFace::set_whole_switch(bool on) { e_.layer_by_layer = on; }
bool QxEngineFace::skinny_switch() const { return e_.skinny_products; }
void QxEngineFace::set_skinny_switch(bool on) { e_.skinny_products = on; }
// Segmented steps are the graph steps taken in parts.
bool QxEngineFace::segmented_switch() const { return e_.graphs; }
void QxEngineFace::set_segmented_switch(bool on) { e_.graphs = on; }
uint64_t QxEngineFace::draft_vocab() const { return e_.draft_vocab_rows; }
void QxEngineFace::set_draft_vocab(uint64_t rows) { e_.draft_vocab_rows = rows; }
float QxEngineFace::draft_min_p() const { return e_.draft_min_p; }
void QxEngineFace::set_draft_min_p(float p) { e_.draft_min_p = p; }

// Number n stands for the MTP layer, which is kept outside the layer list. With 48 layers, 0 to 47
// look into the list, 48 gives the MTP experts and 49 is a fault. Null means that the layer, or
// the MTP part, has no experts object.
QxLayerExperts* QxEngineFace::layer_experts(uint64_t layer) const {
  const uint64_t n = e_.config().num_hidden_layers;
  if (layer == n) return e_.weights.mtp ? e_.weights.mtp->layer.experts.get() : nullptr;
  // The second test guards the index below when the weights list is shorter than the configured
  // layer count.
  if (layer > n || layer >= e_.weights.layers.size()) internal_fault("a layer of the engine");
  const std::optional<Qwen4xLayer>& l = e_.weights.layers[layer];
  return l ? l->experts.get() : nullptr;
}

bool QxEngineFace::has_layer_experts(uint64_t layer) const { return layer_experts(layer) != nullptr; }

Status QxEngineFace::give_back_places(uint64_t layer) {
  QxLayerExperts* x = layer_experts(layer);
  // A layer without experts has no places to take back, so this counts as success.
  if (!x) return std::nullopt;
  return qx_experts_take_back_places(*x, e_);
}

Result<std::vector<uint64_t>, std::string> QxEngineFace::make_long_prompt_buffers(uint64_t bytes) {
  auto lent = reclaim_cache_places(e_, bytes);
  if (!lent) return err(std::move(lent).error());
  return std::vector<uint64_t>(lent->begin(), lent->end());
}

Result<TokenRecord, std::string> QxEngineFace::qx_prefill(std::span<const uint32_t> ids) {
  return pelk::qx_prefill(e_, ids);
}
Result<TokenRecord, std::string> QxEngineFace::qx_decode(uint32_t token) { return pelk::qx_decode(e_, token); }
Result<QxOutcome, std::string> QxEngineFace::qx_generate(std::span<const uint32_t> prompt, uint64_t budget,
                                                         uint64_t drafts, std::span<const uint32_t> stop_ids) {
  return pelk::qx_generate(e_, prompt, budget, drafts, stop_ids);
}
void QxEngineFace::qx_emit_tokens(std::span<const TokenRecord> made) { qx_push_history(e_, made); }

}  // namespace pelk
