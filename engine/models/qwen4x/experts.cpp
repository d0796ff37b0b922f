#include "models/qwen4x/experts.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "offload/qx_offload.h"

namespace pelk {

namespace {

// The places' table names the places buffers: rewritten whenever they change.
Status write_place_table(QxLayerExperts& x) {
  const std::vector<uint8_t> table =
      qx_place_table({x.places_a.ptr, x.places_b.ptr, x.a_bytes, x.b_bytes}, x.widths_by_expert);
  if (x.place_table.bytes < table.size()) internal_fault("a place table for every expert");
  return write_device_bytes(x.place_table, table.data(), table.size());
}

// The places are the layer's alone while they change.
struct PlacesHold {
  QxLayerExperts& x;
  explicit PlacesHold(QxLayerExperts& layer) : x(layer) {
    if (x.places_held) internal_fault("the places of an experts layer that nobody holds");
    x.places_held = true;
  }
  ~PlacesHold() { x.places_held = false; }
};

}  // namespace

// ---- memory -------------------------------------------------------------------------------------

Status qx_experts_release_long_prompt(QxLayerExperts& x, Qwen4xEngine& e) {
  if (!e.share.scratch) return std::nullopt;
  // Kernels of the last piece may still read the buffers and the prefill's staging.
  if (Status s = sync_stream(e.device)) return s;
  if (x.moe) x.moe->buffers.reset();
  e.share.scratch->streaming_prefill.reset();
  return std::nullopt;
}

Status qx_experts_fetch_planned(QxLayerExperts& x, Qwen4xEngine&) {
  if (x.pending_held) internal_fault("a pending list that nobody holds");
  std::vector<uint16_t> ids = std::exchange(x.pending, {});
  if (ids.empty()) return std::nullopt;
  if (!x.experts.store) internal_fault("the expert store");
  if (x.moe) x.moe->copies_outstanding = true;  // set first: a failed fetch may have issued some
  return fetch_layer_experts(*x.experts.store, x.layer, ids);
}

Status qx_experts_settle_copies(QxLayerExperts& x, Qwen4xEngine&) {
  if (!x.moe || !x.moe->copies_outstanding) return std::nullopt;
  x.moe->copies_outstanding = false;
  if (!x.experts.settings) x.experts.settings = std::make_shared<Qwen4xSettings>();
  x.experts.settings->drain_request = 1;
  return drain_layer_copies(x.experts);
}

Result<uint64_t, std::string> qx_experts_give_back_places(QxLayerExperts& x, Qwen4xEngine&) {
  PlacesHold hold(x);
  if (x.places_a.bytes + x.places_b.bytes <= 2) return uint64_t(0);
  auto a = alloc_device(1);
  if (!a) return err(std::move(a).error());
  auto b = alloc_device(1);
  if (!b) return err(std::move(b).error());
  // The store forgets what the places held and names the small buffers from now on.
  if (!x.experts.store) internal_fault("the expert store");
  if (Status s = wait_layer_experts(*x.experts.store, x.layer, {a->ptr, b->ptr})) return err(std::move(*s));
  const uint64_t freed = x.places_a.bytes + x.places_b.bytes;
  DeviceBuffer gone_a = std::exchange(x.places_a, std::move(*a));
  DeviceBuffer gone_b = std::exchange(x.places_b, std::move(*b));
  if (Status s = write_place_table(x)) return err(std::move(*s));
  return freed;
}

Status qx_experts_take_back_places(QxLayerExperts& x, Qwen4xEngine&) {
  PlacesHold hold(x);
  if (x.places_a.bytes + x.places_b.bytes >= 3) return std::nullopt;
  auto a = alloc_device(std::max<uint64_t>(x.places * x.a_bytes, 1));
  if (!a) return std::move(a).error();
  auto b = alloc_device(std::max<uint64_t>(x.places * x.b_bytes, 1));
  if (!b) return std::move(b).error();
  if (!x.experts.store) internal_fault("the expert store");
  if (Status s = wait_layer_experts(*x.experts.store, x.layer, {a->ptr, b->ptr})) return s;
  DeviceBuffer gone_a = std::exchange(x.places_a, std::move(*a));
  DeviceBuffer gone_b = std::exchange(x.places_b, std::move(*b));
  return write_place_table(x);
}

}  // namespace pelk
