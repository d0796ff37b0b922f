// The timing trace of one forward pass: each thread may keep a list of named marks, each an event
// recorded on the GPU stream with the host's clock beside it, and the marks are turned into one
// timing record per layer after the pass.
#pragma once

#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/dev.h"

namespace pelk {

// The mark names the report understands.
inline constexpr std::string_view kMarkMixerStart = "mixer half start";
inline constexpr std::string_view kMarkFeedForwardStart = "feed-forward half start";
inline constexpr std::string_view kMarkChoicesRequested = "store: choices requested";
inline constexpr std::string_view kMarkChoicesRead = "store: choices read";
inline constexpr std::string_view kMarkPlanned = "store: planned";
inline constexpr std::string_view kMarkProductsQueued = "store: products queued";
inline constexpr std::string_view kMarkHostSumsSent = "store: host sums sent";
inline constexpr std::string_view kMarkSumQueued = "store: sum queued";
inline constexpr std::string_view kMarkMhcUpdate = "mHC update (feed-forward)";

struct TraceMark {
  std::string_view name;  // a literal: marks outlive nothing they name
  Event event;            // destroyed with the mark
  std::chrono::steady_clock::time_point time;
};

// One section (a layer), times in microseconds.
struct TraceSection {
  double mixer_us = 0;
  double feed_forward_us = 0;
  double choices_us = 0;
  double plan_us = 0;
  double queue_us = 0;
  double host_sums_us = 0;
  double sum_queue_us = 0;
  double tail_us = 0;
  double host_to_request_us = 0;  // host clock
  double host_choices_us = 0;     // host clock
  double total_us = 0;
  bool store_complete = false;
};

// Gives the calling thread a new, empty trace; one it had is dropped with its marks.
void trace_begin();
// Takes the calling thread's trace and leaves none; empty when there was none.
std::vector<TraceMark> trace_take();
// Whether the calling thread keeps a trace now.
bool trace_on();
// When the calling thread keeps a trace: records an event on `stream` and appends the mark.
// Nothing happens (and nothing is asked of the driver) otherwise.
Status trace_mark(std::string_view name, CUstream stream);

// The records of the sections, in order; a failed measurement counts as 0. Does not consume the
// marks.
std::vector<TraceSection> trace_report(const std::vector<TraceMark>& marks);
// The same analysis on measured times: for each mark its name, its GPU and its host time in
// microseconds since the first mark.
std::vector<TraceSection> trace_sections(std::span<const std::string_view> names, std::span<const double> gpu_us,
                                         std::span<const double> host_us);

}  // namespace pelk
