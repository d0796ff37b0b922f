/*
 * Runs the experts step of a graph-replayed decode, where a kernel writes the selection straight
 * into pinned host memory. launch_fused_front starts that kernel on the staging buffers, which
 * size_host_buffers should have grown beforehand, since the launch marks them fixed.
 * run_graph_experts raises a run count, waits until the front's word equals it, copies the
 * selection out and hands it to the threaded host share. The count and the word must therefore
 * advance together, one front for each run. The waits and copies out of staging happen under the
 * store's write guard.
 */
#include "offload/qx_offload.h"

#include <chrono>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "base/error.h"
#include "gpu/ffi.h"
#include "offload/host_share.h"
#include "offload/place_table.h"

namespace pelk {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t whole_ms(Clock::duration d) { return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

Status sync_stream_named(CUstream stream) {
  auto d = driver();
  if (!d) return std::move(d).error();
  return check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(stream));
}

// Spins on the front's word for up to kFrontWaitMs, then synchronises the stream and looks once more.
Status wait_front(const FrontWait& wait, CUstream stream, Clock::time_point start) {
  // Without an awaited word, draining the stream is the whole wait.
  if (!wait.set) return sync_stream_named(stream);
  while (*wait.word != wait.awaited) {
    // Milliseconds are cut to whole numbers, so 20.9 counts as 20 and the spin gives up once 21
    // have passed.
    if (whole_ms(Clock::now() - start) > kFrontWaitMs) {
      if (Status e = sync_stream_named(stream)) return e;
      // After the stream has drained, the queued front can no longer change the word. A different
      // value is thus an error and not a reason to keep spinning.
      const uint32_t seen = *wait.word;
      if (seen != wait.awaited)
        return "the front's word is " + std::to_string(seen) + ", where " + std::to_string(wait.awaited) +
               " was awaited";
      break;
    }
    _mm_pause();
  }
  return std::nullopt;
}

}  // namespace

// Applies the store and layer conditions that pick the threaded road in prepare.cpp, without the
// per-call token and pair counts. A cap on experts per token, an index past the store's layers or
// an empty layer entry gives false.
bool uses_host_pairs_thread(const Qwen4xExperts& layer) {
  if (layer.settings && layer.settings->experts_per_token_cap != 0) return false;
  auto store = layer.store->read();
  const uint64_t i = layer.store_layer;
  if (i >= store->layers.size() || !store->layers[i]) return false;
  const LayerState& state = *store->layers[i];
  return store->threads_switch == 1 && store->planning_mode != 0 && !store->predictor && !state.host_room &&
         state.host_half && state.host_half->kind == 2;
}

// Also makes the scratch, so a later step finds it ready. The activations and host sums are sized
// for 64 tokens, the most a host share accepts, at 2 and 4 bytes a value. A layer without a host
// half asks for zero bytes of both. With k = 8 and a capacity of 512 tokens, the selection gets
// room for 4096 pairs.
Status size_host_buffers(Qwen4xExperts& layer, QxEngineShare& engine) {
  auto made = make_moe_scratch(layer, engine);
  if (!made) return std::move(made).error();
  auto store = layer.store->write();
  auto state = store_layer(*store, layer.store_layer);
  if (!state) return std::move(state).error();
  const uint64_t width = (*state)->host_half ? (*state)->host_half->width : 0;
  return ensure_staging(*store->cache, layer.k * engine.token_capacity, width * 64 * 2, width * 64 * 4, engine.stream,
                        engine.device_ordinal);
}

Status launch_fused_front(Qwen4xExperts& layer, QxEngineShare& engine, CUdeviceptr input, uint64_t tokens) {
  auto made = make_moe_scratch(layer, engine);
  if (!made) return std::move(made).error();
  CUdeviceptr selected = 0, weights = 0, activations = 0;
  uint64_t id_bytes = 0, weight_bytes = 0, activation_bytes = 0;
  {
    auto store = layer.store->write();
    if (!store->cache) return std::string("the expert cache has no layers");
    ExpertCache& cache = *store->cache;
    cache.fixed_buffers = 1;  // graphs name these buffers from now on
    // The pinned host pointers double as device addresses, so the kernel writes the selection into
    // host memory with no separate copy. Addresses and sizes are taken out here so that the launch
    // itself runs without the guard.
    selected = CUdeviceptr(cache.selected_ids.ptr);
    weights = CUdeviceptr(cache.weights.ptr);
    activations = CUdeviceptr(cache.activations.ptr);
    id_bytes = cache.selected_ids.bytes, weight_bytes = cache.weights.bytes;
    activation_bytes = cache.activations.bytes;
  }
  const uint64_t E = layer.experts, k = layer.k;
  if (tokens < 1 || tokens > 8 || E > 512 || k > 32 || layer.width != kQxWidth)
    return "the fused front on " + std::to_string(tokens) + " rows of " + std::to_string(E) + " experts, " +
           std::to_string(k) + " a token, width " + std::to_string(layer.width);
  // The front writes 8 bytes of id and 4 of weight a pair and the rows into the staging buffers:
  // buffers made for fewer would be written past their end.
  const uint64_t pairs = k * tokens;
  // With k = 8 and 4 tokens there are 32 pairs, which need 256 bytes of ids and 128 of weights.
  if (id_bytes < pairs * 8 || weight_bytes < pairs * 4 || activation_bytes < tokens * kQxWidth * 2)
    return err_fixed_staging(pairs);
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  const QxFrontValues& f = layer.front;
  int32_t width = int32_t(kQxWidth), rows = int32_t(tokens), experts = int32_t(E), k32 = int32_t(k);
  // One bit per flag: the first and third set give 1 + 4 = 5.
  int32_t mask = int32_t((f.flags[0] ? 1 : 0) | (f.flags[1] ? 2 : 0) | (f.flags[2] ? 4 : 0));
  int32_t value = f.value;
  float scale = f.scale;
  CUdeviceptr in = input, p1 = f.pointers[0], p2 = f.pointers[1], p3 = f.pointers[2];
  CUdeviceptr logits = moe.logits.ptr, plan = moe.plan.ptr, routed = moe.weights.ptr;
  CUdeviceptr extra = f.extra.value_or(0), word = qx.device_word.ptr, block = qx.small_block.ptr;
  CUdeviceptr acts = qx.bf16_rows.ptr, ids = qx.pair_ids.ptr, front = CUdeviceptr(qx.front.ptr);
  // The list holds addresses of the locals above, so they must stay alive until the launch
  // returns. The order and the width of each entry are the kernel's parameter list; changing
  // either here alone would feed it wrong values.
  LaunchArgs args = {&in,    &width, &p1,    &logits, &rows, &experts, &width, &extra,    &plan,        &routed,
                     &k32,   &mask,  &scale, &word,   &weights, &p2,   &block, &acts,     &p3,          &ids,
                     &value, &selected, &activations, &front};
  // Five for each token plus one for every 8 experts, rounded up: 2 tokens and 60 experts give 10
  // + 8 = 18.
  const uint32_t grid = uint32_t(tokens * 5 + (E + 7) / 8);
  return launch_kernel(qx.kernels.pk_173, grid, 1, 1, 512, 1, 1, 0, engine.stream, args);
}

Status run_graph_experts(Qwen4xExperts& layer, QxEngineShare& engine, uint64_t tokens) {
  auto made = make_moe_scratch(layer, engine);
  if (!made) return std::move(made).error();
  MoeScratch& moe = *made->moe;
  QxScratch& qx = *made->experts;
  const uint64_t pairs = layer.k * tokens;
  ExpertsCall call;
  call.ids = qx.pair_ids.ptr;
  call.activations = qx.bf16_rows.ptr;
  call.weights = moe.weights.ptr;
  call.places = moe.gpu_ids.ptr;
  call.host_out = moe.host_sums.ptr;
  call.tokens = tokens;
  call.pairs = pairs;
  // The context is copied once nobody holds it, so the callback below works on a copy that later
  // changes to the layer do not touch.
  if (layer.products.held) internal_fault("the graph step's products context");
  const QxProductsContext context = layer.products.context;
  // Raised before the wait, so the run that makes the count 3 waits for the word to read 3. The
  // guard on the next line lasts for that statement only, which lets the block below take it
  // again.
  qx.front_runs += 1;
  layer.store->write()->front_wait = FrontWait{1, qx.front_word(), qx.front_runs};

  std::vector<int64_t> ids(pairs);
  std::vector<float> weights(pairs);
  std::vector<uint16_t> distinct;
  {
    auto store = layer.store->write();
    if (!store->cache) return std::string("the expert cache has no layers");
    ExpertCache& cache = *store->cache;
    cache.threads = 1;
    cache.device_ordinal = engine.device_ordinal;
    const auto start = Clock::now();
    const FrontWait wait = store->front_wait;
    // Cleared before waiting, so that even a failed wait leaves no old word behind for a later
    // step to spin on.
    store->front_wait.set = 0;
    Status waited = wait_front(wait, engine.stream, start);
    // Counted before the result is looked at, so a failed wait adds its time too.
    store->stats.readback_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (waited) return waited;
    // The front writes 8 bytes of id and 4 of weight a pair; buffers sized for fewer pairs would be
    // read past their end.
    if (cache.selected_ids.bytes < pairs * 8 || cache.weights.bytes < pairs * 4) return err_fixed_staging(pairs);
    // Copied into vectors of this call, since the next front writes to the same staging buffers.
    std::memcpy(ids.data(), cache.selected_ids.ptr, pairs * 8);
    std::memcpy(weights.data(), cache.weights.ptr, pairs * 4);
    auto state = store_layer(*store, layer.store_layer);
    if (!state) return std::move(state).error();
    distinct = distinct_experts(ids, table_experts((*state)->places));
  }
  // Runs once the selection is known and the guard is released, but before the host share starts.
  if (layer.expert_products)
    if (Status e = layer.expert_products(layer, engine, moe, qx, tokens)) return e;
  // Only phase 0 launches anything. Phase 1, or a context without a launcher, reports success and
  // does nothing, and the group numbers are ignored.
  const ProductsFn products = [&context](uint32_t phase, uint64_t, uint64_t, const ProductsInfo& info) -> Status {
    if (phase != 0 || !context.launch_routed) return std::nullopt;
    return context.launch_routed(info);
  };
  // The lists are moved in, but the call and the products are borrowed from this frame, so the
  // host share must be done with both pointers when it returns.
  HostShareCall share;
  share.cell = layer.store.get();
  share.layer = layer.store_layer;
  share.stream = engine.stream;
  share.call = &call;
  share.distinct = std::move(distinct);
  share.ids = std::move(ids);
  share.weights = std::move(weights);
  share.products = &products;
  share.graph_step = true;
  return run_host_share_threaded(share);
}

// Waits for the copies of every layer in the store, not just the one passed in. The request is
// cleared first, so one request causes one drain, and a failed wait does not repeat by itself on
// the next call.
Status drain_layer_copies(Qwen4xExperts& layer) {
  if (!layer.settings || layer.settings->drain_request == 0) return std::nullopt;
  layer.settings->drain_request = 0;
  auto store = layer.store->write();
  for (std::optional<LayerState>& state : store->layers) {
    if (state)
      if (Status e = wait_layer_copies(*state)) return e;
  }
  return std::nullopt;
}

}  // namespace pelk
