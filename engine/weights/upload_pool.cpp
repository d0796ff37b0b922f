/*
 * Turns a list of packing jobs into device tensors parked in slots by index, which take_item later
 * moves out one by one.
 */
#include "weights/upload_pool.h"

#include "base/threads.h"
#include "ui/heartbeat.h"
#include "weights/threads.h"

namespace pelk {

ItemSlots new_item_slots(uint64_t n) { return ItemSlots(n); }

std::optional<std::string> upload_items(uint64_t n, uint64_t threads, ItemJob job, ItemSlots& slots, bool touch) {
  std::function<std::optional<std::string>(uint64_t, PackedMatrix&)> upload =
      [&](uint64_t i, PackedMatrix& matrix) -> std::optional<std::string> {
    if (touch) touch_marker();
    auto t = upload_host_tensor(std::move(matrix));
    if (!t) return std::move(t.error());
    // The index is not checked here, so slots must already have n entries.
    slots[i] = std::move(*t);
    return std::nullopt;
  };
  return run_ordered<PackedMatrix>(n, threads, std::move(job), upload);
}

DeviceTensor take_item(ItemSlots& slots, uint64_t i) {
  if (i >= slots.size() || !slots[i]) fatal("every item packed");
  DeviceTensor t = std::move(*slots[i]);
  // A moved-from optional still counts as filled; without the reset, a second take of i would pass
  // the check above.
  slots[i].reset();
  return t;
}

}  // namespace pelk
