// The background read of a mapped pack's expert regions: one detached thread asks the kernel to
// populate every region the loader queued for read-ahead, so the first prompts do not stall on
// page faults, and says on standard error how long it took. The engine does not wait for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "models/qwen4x/experts_load.h"

namespace pelk {

// madvise's form; tests put a recorder in its place.
using AdviseCall = int (*)(void* address, size_t length, int advice);
int madvise_call(void* address, size_t length, int advice);

inline constexpr int kPopulateRead = 22;  // MADV_POPULATE_READ (Linux 5.14)

// The part of a region that is advised: from the start of its first page to its end, cut at the
// mapping's end. Empty (begin == end) when the region holds no byte of the mapping.
struct PrefaultSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
};
PrefaultSpan prefault_span(const ReadAhead& region);

struct PrefaultTally {
  uint64_t bytes = 0;          // the regions' whole lengths
  bool all_populated = true;   // false when a region was refused or had nothing to populate
};

// Populates the regions in order, dropping each one's mapping reference once done.
PrefaultTally populate_regions(std::vector<ReadAhead> regions, AdviseCall advise = madvise_call);

// "[load] {} GB of the pack mapped in {} s{}\n"; seconds that are not a measure print as 0.0.
std::string prefault_line(uint64_t bytes, double seconds, bool all_populated);

// The thread's work: populates, then writes its line to standard error.
void run_prefault(std::vector<ReadAhead> regions, AdviseCall advise = madvise_call);

// Takes every queued region out of the load state (the queue is left empty) and hands them to one
// detached thread. An empty queue starts nothing and gives an invalid future; otherwise the future
// is ready once the line is written. The engine drops it; tests may wait on it.
std::future<void> start_qx_expert_thread(QxLoadState& load, AdviseCall advise = madvise_call);

}  // namespace pelk
