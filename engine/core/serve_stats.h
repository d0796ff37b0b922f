// The serving loop's counters, published after its steps into one process-wide record that
// readers such as /stats take without a lock (a reader may see counters of two steps).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace pelk {

enum ServeCounter : unsigned {
  kPromptTokens = 0,
  kPrefixHitTokens,
  kPreemptions,
  kSteps,
  kRows,
  kRunning,
  kWaiting,
  kServeCounterCount = 28,
};

struct PublishedStats {
  std::array<std::atomic<uint64_t>, kServeCounterCount> counters{};

  uint64_t get(ServeCounter c) const { return counters[c].load(std::memory_order_relaxed); }
  void set(ServeCounter c, uint64_t v) { counters[c].store(v, std::memory_order_relaxed); }
};

// The one record of the process; all counters read 0 before the first publication.
PublishedStats& published_stats();

}  // namespace pelk
