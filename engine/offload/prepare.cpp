/*
 * Waits for the expert ids a layer selected on the device and brings those experts into places
 * before the caller's products run. The ids, and for a host share also the weights and
 * activations, are copied to staging buffers while the overlap callback runs. A host share is then
 * handed whole to one of two roads. Otherwise each group of experts goes through claiming,
 * copying, uploading the pairs' places and both product phases. The store guard is held during the
 * overlap callback but released before the products callback.
 */
#include "offload/prepare.h"

#include <chrono>
#include <cstring>

#include "offload/moe.h"

namespace pelk {

namespace {

// What leaves the staging buffers once the copies are complete. The weights are filled only for a
// host share, and the threaded road is chosen only for one.
struct ReadBack {
  std::vector<int64_t> ids;
  std::vector<float> weights;
  std::vector<uint16_t> distinct;
  bool host_share = false;
  bool threaded_road = false;
};

// Entry steps 1 to 9, with the store taken.
Result<ReadBack, std::string> read_selection(StoreCell& cell, uint64_t layer, const Device& device,
                                             const ExpertsCall& call, const OverlapFn& overlap) {
  auto store = cell.write();
  if (!store->cache) return err(std::string("the expert cache has no layers"));
  ExpertCache& cache = *store->cache;
  cache.threads = store->threads_switch;
  auto found = store_layer(*store, layer);
  if (!found) return err(std::move(found).error());
  LayerState& state = **found;
  ReadBack r;
  const HostHalf* half = state.host_half ? &*state.host_half : nullptr;
  // The token count is tested before the remainder, so zero tokens never divide. 4 tokens with 32
  // pairs qualify at 8 pairs each; 4 tokens with 30 pairs, or 65 tokens, go through the places
  // instead.
  r.host_share = half && half->kind != 1 && store->planning_mode != 0 && call.tokens >= 1 && call.tokens <= 64 &&
                 call.pairs % call.tokens == 0;
  const uint64_t activation_bytes = r.host_share ? half->width * call.tokens * 2 : 0;
  const uint64_t host_sum_bytes = r.host_share ? half->width * call.tokens * 4 : 0;
  CUstream stream = device.stream;
  // Must come before the copies below, which write to the staging pointers for the byte counts
  // given here.
  if (Status e = ensure_staging(cache, call.pairs, activation_bytes, host_sum_bytes, stream, device.ordinal))
    return err(std::move(*e));
  auto d = driver();
  if (!d) return err(std::move(d).error());
  if (Status e = check_cuda("cuMemcpyDtoHAsync",
                            (*d)->cuMemcpyDtoHAsync_v2(cache.selected_ids.ptr, call.ids, call.pairs * 8, stream)))
    return err(std::move(*e));
  if (r.host_share) {
    if (Status e = copy_to_host_async(cache.weights.ptr, call.weights, call.pairs * 4, stream)) return err(std::move(*e));
    if (Status e = copy_to_host_async(cache.activations.ptr, call.activations, activation_bytes, stream))
      return err(std::move(*e));
  }
  // The event is recorded behind the queued copies, so waiting on it covers them without draining
  // work queued later, such as what the overlap callback may add.
  auto event = take_event(cache);
  if (!event) return err(std::move(event).error());
  if (Status e = record_event(*event, stream)) return err(std::move(*e));
  if (Status e = overlap()) return err(std::move(*e));
  // The clock starts after the overlap work, so the statistic holds only the wait that work did
  // not hide.
  const auto begin = std::chrono::steady_clock::now();
  if (Status e = check_cuda("cuEventSynchronize", (*d)->cuEventSynchronize(event->handle))) return err(std::move(*e));
  cache.event_pool.push_back(std::move(*event));
  store->stats.readback_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // Copied out while the guard is still held, because the staging buffers belong to the cache and
  // a later call reuses them.
  r.ids.resize(call.pairs);
  std::memcpy(r.ids.data(), cache.selected_ids.ptr, call.pairs * 8);
  if (r.host_share) {
    r.weights.resize(call.pairs);
    std::memcpy(r.weights.data(), cache.weights.ptr, call.pairs * 4);
    r.threaded_road = store->threads_switch && !store->predictor && !state.host_room && half->kind == 2;
  }
  // Ids outside the table drop out of this list but stay in r.ids, where their pairs later get
  // place -1.
  r.distinct = distinct_experts(r.ids, table_experts(state.places));
  return r;
}

}  // namespace

Status prepare_layer_experts(StoreCell& cell, uint64_t layer, const Device& device, const ExpertsCall& call,
                             const OverlapFn& overlap, const ProductsFn& products) {
  auto read = read_selection(cell, layer, device, call, overlap);
  if (!read) return std::move(read).error();
  ReadBack& r = *read;
  if (r.host_share) {
    HostShareRoad road;
    {
      // The road is copied out in its own scope, so the guard is gone before the road runs with
      // the same cell.
      auto store = cell.read();
      road = store->host_share[r.threaded_road ? 1 : 0];
    }
    if (!road) internal_fault("the host experts' road");
    HostShareCall share{&cell, layer, device.stream, &call, std::move(r.distinct), std::move(r.ids),
                        std::move(r.weights), &products, false};
    return road(share);
  }

  std::vector<std::vector<uint16_t>> groups;
  {
    auto store = cell.write();
    // With 10 distinct experts and 4 places this gives groups of 4, 4 and 2.
    groups = split_into_groups(layer_of(*store, layer).places, r.distinct);
  }
  // No valid expert was selected, so the call succeeds without uploading places or calling the
  // products.
  if (groups.empty() || (groups.size() == 1 && groups[0].empty())) return std::nullopt;
  const uint64_t G = groups.size();
  auto d = driver();
  if (!d) return std::move(d).error();
  for (uint64_t g = 0; g < G; ++g) {
    {
      auto store = cell.write();
      LayerState& state = layer_of(*store, layer);
      ExpertCache& cache = cache_of(*store);
      // A later group may evict the experts of the one before and rewrites the same staging array,
      // so the device must first have finished with both.
      if (g > 0)
        if (Status e = check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(device.stream))) return e;
      auto placed = place_experts(state.places, groups[g]);
      if (!placed) return std::move(placed).error();
      StoreStats& stats = store->stats;
      stats.experts_read += groups[g].size();
      stats.found_in_places += placed->found;
      stats.places_claimed += placed->copies.size();
      stats.experts_copied += placed->copies.size();
      if (g > 0) ++stats.extra_groups;
      // The table already lists the new experts before their bytes arrive. If a copy fails, the
      // places are forgotten; otherwise a later call would find experts there that were never
      // loaded.
      if (Status e = forget_places_on_error(issue_layer_copies(cache, state, placed->copies, stats,
                                                               store->copy_estimate, store->reference_expert_bytes),
                                            state))
        return e;
      // A threaded copy that failed answers here: the layer forgets its places as for an inline one.
      if (Status e = forget_places_on_error(wait_copy_done(state, device.stream), state)) return e;
      const uint64_t E = table_experts(state.places);
      // The slots serve as a map from expert to place for this group alone. If the group is {7, 2}
      // with 7 in place 0 and 2 in place 5, pairs with ids 7, 9, 2 are staged as 0, -1, 5.
      for (uint16_t e : groups[g]) {
        int32_t place = state.places.expert_place[e];
        if (place < 0) internal_fault("an expert in a place");
        state.slots[e] = uint64_t(place);
      }
      auto* staged = static_cast<int64_t*>(cache.places.ptr);
      for (uint64_t p = 0; p < call.pairs; ++p) {
        int64_t id = r.ids[p];
        staged[p] = id >= 0 && uint64_t(id) < E ? int64_t(state.slots[uint64_t(id)]) : -1;
      }
      // Back to all ones, which reads as -1 when staged, so the next group does not serve this
      // group's pairs a second time.
      for (uint16_t e : groups[g]) state.slots[e] = ~uint64_t(0);
      if (Status e = copy_to_device_async(call.places, cache.places.ptr, call.pairs * 8, device.stream)) return e;
    }
    if (g == 0)
      if (Status e = prefetch_predicted(cell, layer, r.distinct, {layer, std::nullopt})) return e;
    // No closing places and no host sums on this road: the pairs are served from places, group by
    // group.
    const ProductsInfo info{0, 0, 1};
    if (Status e = products(0, g, G, info)) return e;
    if (Status e = products(1, g, G, info)) return e;
    auto store = cell.write();
    LayerState& state = layer_of(*store, layer);
    // Recorded behind both product phases, so the event completes only once this group's queued
    // work on the stream has.
    if (Status e = record_event(state.free, device.stream)) return e;
    if (Status e = finish_copy_batch(cache_of(*store), store->stats, store->copy_estimate,
                                     store->reference_expert_bytes, false))
      return e;
  }
  return std::nullopt;
}

}  // namespace pelk
