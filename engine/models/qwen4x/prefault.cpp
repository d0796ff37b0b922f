/*
 * Asks the kernel to read the queued regions of a mapped pack into memory in the background and
 * reports how that went. start_qx_expert_thread empties the queue under the load state's mutex and
 * hands the regions to a detached thread. That thread walks them in order, turns each into a span
 * that starts on a page, advises it and drops its hold on the mapping. The tally ends as one line
 * on standard error, after which the future becomes ready.
 */
#include "models/qwen4x/prefault.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "base/threads.h"

namespace pelk {

int madvise_call(void* address, size_t length, int advice) { return ::madvise(address, length, advice); }

PrefaultSpan prefault_span(const ReadAhead& region) {
  const uint64_t len = region.file ? region.file->len : 0;
  // A region that starts at or past the end holds none of the mapping, even when the mapping's
  // last page reaches over its start.
  if (region.offset >= len) return {};
  const uint64_t begin = region.offset & ~uint64_t(4095);
  // Comparing against len - offset keeps offset + bytes from wrapping. With len 10000, offset 5000
  // and bytes 9000 the span is cut to 4096..10000.
  const uint64_t end = region.bytes > len - region.offset ? len : region.offset + region.bytes;
  if (end <= begin) return {};
  return {begin, end};
}

PrefaultTally populate_regions(std::vector<ReadAhead> regions, AdviseCall advise) {
  PrefaultTally tally;
  for (ReadAhead& region : regions) {
    const PrefaultSpan span = prefault_span(region);
    if (span.end > span.begin) {
      void* at = const_cast<uint8_t*>(region.file->data) + span.begin;
      if (advise(at, size_t(span.end - span.begin), kPopulateRead) != 0) tally.all_populated = false;
    } else {
      tally.all_populated = false;
    }
    region.file.reset();  // the mapping may go as soon as no layer holds it either
    tally.bytes += region.bytes;
  }
  return tally;
}

std::string prefault_line(uint64_t bytes, double seconds, bool all_populated) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char text[128];
  std::snprintf(text, sizeof text, "[load] %.1f GB of the pack mapped in %.1f s%s\n", double(bytes) / 1e9, seconds,
                all_populated ? "" : " (the system refused some: their first reads fault)");
  return text;
}

void run_prefault(std::vector<ReadAhead> regions, AdviseCall advise) {
  const auto start = std::chrono::steady_clock::now();
  const PrefaultTally tally = populate_regions(std::move(regions), advise);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string line = prefault_line(tally.bytes, seconds, tally.all_populated);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::future<void> start_qx_expert_thread(QxLoadState& load, AdviseCall advise) {
  std::vector<ReadAhead> regions;
  {
    std::lock_guard<std::mutex> lock(load.mutex);
    regions.swap(load.read_ahead);
  }
  if (regions.empty()) return {};
  // A promise's future does not block when it is dropped, as one from std::async would, so the
  // caller can discard it and go on.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread([regions = std::move(regions), advise, done = std::move(done)]() mutable {
    set_thread_name("pelk-prefault");
    run_prefault(std::move(regions), advise);
    done.set_value();
  }).detach();
  return finished;
}

}  // namespace pelk
