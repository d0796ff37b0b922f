/*
 * Finds device memory for a long prompt's buffers and puts everything back afterwards. Making them
 * estimates the need and, if free memory falls short, has layers give up their experts' places
 * until it fits. The list of those layers goes to the caller, who must hand it to the release so
 * that the same layers get their places back. Failures on the way also take the places back before
 * the error is returned.
 */
#include "models/qwen4x/long_prompt.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "models/qwen4x/experts.h"
#include "models/qwen4x/pass_buffers.h"

namespace pelk {

namespace {

// The delta rule's workspace is estimated for at most this many rows: a pass of 4096 rows is
// counted as 1024.
constexpr uint64_t kDeltaRowsCounted = 1024;

// The n-gram row width of the long-prompt buffers: the model's, else 8.
uint64_t ngram_width(const Qwen4xConfig& c) { return c.ngram ? c.ngram->ple_embed_dim : 8; }

// The experts object of layer i (the MTP layer's for the number of layers), or null.
QxLayerExperts* layer_experts(Qwen4xEngine& e, uint64_t i) {
  if (i == e.weights.layers.size()) return e.weights.mtp ? e.weights.mtp->layer.experts.get() : nullptr;
  if (i > e.weights.layers.size() || !e.weights.layers[i]) return nullptr;
  return e.weights.layers[i]->experts.get();
}

// Every listed layer takes its places back, even after one fails: no layer may run on places it
// gave back. The first error.
Status take_back_all(Qwen4xEngine& e, const ReclaimedLayers& reclaimed) {
  // An empty Status is success, so later errors are dropped once one is held, and an empty list
  // succeeds.
  Status first;
  for (uint64_t i : reclaimed)
    if (QxLayerExperts* x = layer_experts(e, i))
      if (Status st = qx_experts_take_back_places(*x, e); st && !first) first = std::move(st);
  return first;
}

// Kernel set B's chunked delta-rule workspace released, its cell left absent.
void release_delta_workspace(Qwen4xEngine& e) {
  // The buffer and the cell are cleared together, so that the cell does not go on describing freed
  // memory. The next chunked piece has to grow a new workspace.
  if (e.sets.b.delta.in_use != 0) internal_fault("a delta-rule workspace not in use");
  e.sets.delta_workspace = DeviceBuffer();
  e.sets.b.delta = DeltaWorkspaceCell{};
}

}  // namespace

// An upper-level estimate in bytes: the widened pass, the delta workspace, the experts' share, the
// per-row buffers and a fixed reserve.
uint64_t qx_long_prompt_need(const Qwen4xConfig& c, uint64_t chunk_rows, uint64_t positions, uint64_t workspace,
                             uint64_t n) {
  const uint64_t C = std::max<uint64_t>(chunk_rows, 1);
  const uint64_t r = qx_widened_rows(positions, c.indexer_compress_ratio, C, n);
  // A widened pass is counted only when it would have more rows than the chunk and a workspace
  // size is known.
  const uint64_t widened = r > C && workspace != 0 ? workspace + qx_pass_bytes(qx_pass_buffer_sizes(c, r, positions)) : 0;
  const uint64_t delta = qx_delta_workspace_bytes(uint32_t(std::min(std::max(r, C), kDeltaRowsCounted)),
                                                  uint32_t(c.linear_num_value_heads), uint32_t(c.linear_num_key_heads));
  const uint64_t k = c.num_experts_per_tok, S = c.hc_count, H = c.hidden_size;
  // Two of the terms stop growing with the prompt. For n = 10000 and k = 8 they are 20480 * 8192,
  // 8 * 80000 and 4096 * 16384, together 235521024 bytes.
  const uint64_t experts = 20480 * std::min<uint64_t>(n, 8192) + 8 * n * k + 4096 * std::min<uint64_t>(n * k, 16384);
  // The terms in S, H and the n-gram width mirror the allocations in make_long_prompt_buffers, so
  // a change to those sizes belongs here too.
  const uint64_t rows = n * (4 * S + 2 * (ngram_width(c) + S * H) + 12 * k + 20484);
  return widened + delta + experts + rows + kQxLongPromptReserve;
}

Result<ReclaimedLayers, std::string> reclaim_cache_places(Qwen4xEngine& e, uint64_t need) {
  auto memory = get_mem_info();
  if (!memory) return err(std::move(memory.error()));
  // The margin is added to the goal, so that reaching it leaves some memory over.
  const uint64_t target = need + kQxReclaimMargin;
  if (memory->first >= target) return ReclaimedLayers();
  ReclaimedLayers reclaimed;
  // A failure part-way takes back what was given, so that no layer is left without its places.
  auto failed = [&](std::string error) -> Result<ReclaimedLayers, std::string> {
    (void)take_back_all(e, reclaimed);
    // The caller gets the error that stopped the work; one from taking places back is dropped
    // here.
    return err(std::move(error));
  };
  auto give_back = [&](uint64_t i) -> Status {
    QxLayerExperts* x = layer_experts(e, i);
    if (x == nullptr) return std::nullopt;
    auto freed = qx_experts_give_back_places(*x, e);
    if (!freed) return std::move(freed.error());
    // Only layers that really freed bytes are listed, because the list decides who takes places
    // back.
    if (*freed != 0) reclaimed.push_back(i);
    return std::nullopt;
  };
  const uint64_t layers = e.weights.layers.size();
  // The MTP layer gives first, then the layers from last to first, with free memory read again
  // before each so that no more give than needed. With 48 layers the order is 48, 47, 46 and so
  // on.
  if (Status st = give_back(layers)) return failed(std::move(*st));
  for (uint64_t i = layers; i-- > 0;) {
    memory = get_mem_info();
    if (!memory) return failed(std::move(memory.error()));
    if (memory->first >= target) break;
    if (Status st = give_back(i)) return failed(std::move(*st));
  }
  // The loop may also end because the layers ran out, so the last one's gain still has to be
  // measured.
  memory = get_mem_info();
  if (!memory) return failed(std::move(memory.error()));
  if (memory->first >= target) return reclaimed;
  if (Status st = take_back_all(e, reclaimed)) return err(std::move(*st));
  return err(std::to_string(need) + " bytes for a long prompt's buffers: not free with every layer's places given back");
}

Result<ReclaimedLayers, std::string> make_long_prompt_buffers(Qwen4xEngine& e, uint64_t n) {
  const Qwen4xConfig& c = e.config();
  const uint64_t need = qx_long_prompt_need(c, e.chunk_rows, e.positions_limit, e.long_prompt_workspace, n);
  auto memory = get_mem_info();
  if (!memory) return err(std::move(memory.error()));
  ReclaimedLayers reclaimed;
  // The test is against the bare need: free memory between the need and the need plus margin costs
  // no layer its places.
  if (memory->first < need) {
    auto got = reclaim_cache_places(e, need);
    if (!got) return err(std::move(got.error()));
    reclaimed = std::move(*got);
  }
  const uint64_t S = c.hc_count, H = c.hidden_size;
  LongPromptBuffers made;
  made.rows = n;
  Status failed = alloc_device_list({
      {&made.hidden, n * S * H * 2, false},
      {&made.positions, n * 4, true},
      {&made.ngram_rows, 2 * n * ngram_width(c), false},
      {&made.mixer_scratch, n * S * 4, true},
  });
  if (failed) {
    made = LongPromptBuffers();  // the parts made go before the places come back
    if (Status st = take_back_all(e, reclaimed)) return err(std::move(*st));
    return err(std::move(*failed));
  }
  // The engine's cell changes only after all four allocations succeeded, so a failure leaves it as
  // it was.
  e.long_prompt = std::move(made);  // what the cell held goes
  return reclaimed;
}

Status release_long_prompt_buffers(Qwen4xEngine& e, const ReclaimedLayers& reclaimed) {
  // Launched work may still use the buffers, so they are freed only once the stream has finished.
  // If the wait fails they are kept, but the places are still taken back.
  Status first = sync_stream(e.device);
  if (!first) {
    e.long_prompt.reset();
    release_delta_workspace(e);
    for (std::optional<Qwen4xLayer>& l : e.weights.layers)
      if (l && l->experts)
        if ((first = qx_experts_release_long_prompt(*l->experts, e))) break;
  }
  // Also after a failure: no layer may go on with the places it gave back.
  if (Status st = take_back_all(e, reclaimed); st && !first) first = std::move(st);
  if (first) return first;
  // Fetching comes after the places are back, since it fills them, and the copies are settled in a
  // loop of their own once the fetches have been made.
  for (std::optional<Qwen4xLayer>& l : e.weights.layers)
    if (l && l->experts)
      if (Status st = qx_experts_fetch_planned(*l->experts, e)) return st;
  if (e.weights.mtp && e.weights.mtp->layer.experts)
    if (Status st = qx_experts_fetch_planned(*e.weights.mtp->layer.experts, e)) return st;
  for (std::optional<Qwen4xLayer>& l : e.weights.layers)
    if (l && l->experts)
      if (Status st = qx_experts_settle_copies(*l->experts, e)) return st;
  return std::nullopt;
}

}  // namespace pelk
