/*
 * Keeps a per-thread list of GPU events with host times and turns it into one timing record a
 * layer. trace_begin opens the list, trace_mark appends while it is open, and trace_take hands it
 * over and closes it; trace_report then measures each mark against the first, and trace_sections
 * cuts the series at the mixer starts. As the list is thread-local, begin, mark and take must be
 * called on the same thread.
 */
#include "gpu/trace.h"

#include <algorithm>
#include <optional>

#include "gpu/event_time.h"

namespace pelk {

namespace {

// The thread's trace; dropped with its events when the thread ends.
std::optional<std::vector<TraceMark>>& thread_trace() {
  thread_local std::optional<std::vector<TraceMark>> trace;
  return trace;
}

}  // namespace

void trace_begin() { thread_trace().emplace(); }

std::vector<TraceMark> trace_take() {
  auto& trace = thread_trace();
  std::vector<TraceMark> marks = trace ? std::move(*trace) : std::vector<TraceMark>();
  trace.reset();
  return marks;
}

bool trace_on() { return thread_trace().has_value(); }

Status trace_mark(std::string_view name, CUstream stream) {
  auto& trace = thread_trace();
  if (!trace) return std::nullopt;
  auto event = create_event();
  if (!event) return std::move(event).error();
  // The mark is appended only after its event is recorded, so a failure leaves no mark that could
  // not be measured.
  if (auto e = record_event(*event, stream)) return e;
  trace->push_back(TraceMark{name, std::move(*event), std::chrono::steady_clock::now()});
  return std::nullopt;
}

std::vector<TraceSection> trace_report(const std::vector<TraceMark>& marks) {
  if (marks.empty()) return {};
  std::vector<std::string_view> names;
  std::vector<double> gpu, host;
  for (const TraceMark& m : marks) {
    names.push_back(m.name);
    auto ms = event_elapsed_ms(m.event, marks[0].event);
    gpu.push_back(ms ? static_cast<double>(*ms) * 1000.0 : 0.0);
    host.push_back(std::chrono::duration<double, std::micro>(m.time - marks[0].time).count());
  }
  return trace_sections(names, gpu, host);
}

std::vector<TraceSection> trace_sections(std::span<const std::string_view> names, std::span<const double> gpu_us,
                                         std::span<const double> host_us) {
  size_t n = std::min({names.size(), gpu_us.size(), host_us.size()});
  std::vector<TraceSection> out;
  if (n == 0) return out;
  std::vector<size_t> starts;
  for (size_t i = 0; i < n; ++i)
    if (names[i] == kMarkMixerStart) starts.push_back(i);
  const size_t last = n - 1;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t s = starts[k];
    // A section runs to the next mixer start, or to the last mark for the final one, so a pass
    // needs a closing mark: with 9 marks and starts at 0 and 5, the sections are 0 to 5 and 5 to
    // 8.
    size_t next = k + 1 < starts.size() ? starts[k + 1] : last;
    size_t end = std::min(next, last);
    auto find = [&](std::string_view name) -> std::optional<size_t> {
      for (size_t i = s; i <= end; ++i)
        if (names[i] == name) return i;
      return std::nullopt;
    };
    auto f = find(kMarkFeedForwardStart), rq = find(kMarkChoicesRequested), rd = find(kMarkChoicesRead),
         pl = find(kMarkPlanned), pq = find(kMarkProductsQueued), hs = find(kMarkHostSumsSent),
         sq = find(kMarkSumQueued), m = find(kMarkMhcUpdate);
    auto g = [&](size_t i) { return gpu_us[i]; };
    TraceSection r;
    r.total_us = g(next) - g(s);
    // Without both feed-forward marks the whole section counts as mixer time.
    if (!f || !m) {
      r.mixer_us = r.total_us;
      out.push_back(r);
      continue;
    }
    r.mixer_us = g(*f) - g(s);
    if (rq && rd && pl && pq && sq) {
      r.store_complete = true;
      r.feed_forward_us = g(*rq) - g(*f);
      r.choices_us = g(*rd) - g(*rq);
      r.plan_us = g(*pl) - g(*rd);
      r.queue_us = g(*pq) - g(*pl);
      // The host sums mark is optional; without it the sum's time counts from the queued products,
      // so the parts still add up to the total.
      r.host_sums_us = hs ? g(*hs) - g(*pq) : 0.0;
      r.sum_queue_us = g(*sq) - g(hs ? *hs : *pq);
      r.tail_us = g(next) - g(*sq);
      r.host_to_request_us = host_us[*rq] - host_us[s];
      r.host_choices_us = host_us[*rd] - host_us[*rq];
    } else {
      r.feed_forward_us = g(*m) - g(*f);
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace pelk
