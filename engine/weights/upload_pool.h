// The ordered upload pool of the family loaders: worker threads read and pack the matrices of a
// list in host memory while the calling thread, which holds the GPU context, uploads them one by
// one in list order, at most twice the worker count of prepared matrices ahead of the uploads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "packer/pack.h"
#include "weights/upload.h"

namespace pelk {

// One slot a matrix, filled in index order; the caller owns what the pool stored.
using ItemSlots = std::vector<std::optional<DeviceTensor>>;
ItemSlots new_item_slots(uint64_t n);

// Prepares item i in host memory; called from several threads at once.
using ItemJob = std::function<Result<PackedMatrix, std::string>(uint64_t)>;

// Prepares items 0..n-1 on max(threads, 1) workers and uploads them in order into `slots`
// (which holds n slots), touching the status marker before each upload when `touch` is set. The
// first failure in index order stops the pool and is returned ("a scoped thread panicked" when a
// job ended by an exception, whatever failed first); the tensors uploaded before it stay in the
// slots for the caller to release.
std::optional<std::string> upload_items(uint64_t n, uint64_t threads, ItemJob job, ItemSlots& slots, bool touch);

// The matrix in slot i, which a successful pool always filled.
DeviceTensor take_item(ItemSlots& slots, uint64_t i);

}  // namespace pelk
