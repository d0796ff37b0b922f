// The timing trace: the per-thread trace's life, the report over a table of sections with known
// times, and marks recorded on the simulated device's stream.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gpu/trace.h"
#include "sim_driver.h"

namespace pelk {
namespace {

// A mark name and its GPU and host times in microseconds.
struct M {
  std::string_view name;
  double gpu;
  double host;
};

std::vector<TraceSection> report_of(const std::vector<M>& marks) {
  std::vector<std::string_view> names;
  std::vector<double> gpu, host;
  for (const M& m : marks) {
    names.push_back(m.name);
    gpu.push_back(m.gpu);
    host.push_back(m.host);
  }
  return trace_sections(names, gpu, host);
}

// The twelve fields as one list, for comparing whole records.
std::vector<double> fields(const TraceSection& s) {
  return {s.mixer_us, s.feed_forward_us, s.choices_us, s.plan_us,           s.queue_us,       s.host_sums_us,
          s.sum_queue_us, s.tail_us,      s.host_to_request_us, s.host_choices_us, s.total_us, s.store_complete ? 1.0 : 0.0};
}

// A layer with every store mark, starting at `t` (GPU) and `h` (host).
std::vector<M> full_layer(double t, double h, bool host_sums) {
  std::vector<M> v = {{kMarkMixerStart, t, h},
                      {kMarkFeedForwardStart, t + 10, h + 1},
                      {kMarkChoicesRequested, t + 13, h + 4},
                      {kMarkChoicesRead, t + 20, h + 9},
                      {kMarkPlanned, t + 22, h + 10},
                      {kMarkProductsQueued, t + 30, h + 11}};
  if (host_sums) v.push_back({kMarkHostSumsSent, t + 35, h + 12});
  v.push_back({kMarkSumQueued, t + 41, h + 13});
  v.push_back({kMarkMhcUpdate, t + 45, h + 14});
  return v;
}

std::vector<M> join(std::vector<M> a, const std::vector<M>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TraceReport, TableOfSections) {
  struct Case {
    const char* what;
    std::vector<M> marks;
    std::vector<std::vector<double>> want;
  };
  const std::vector<M> end = {{"pass end", 100, 50}};
  const std::vector<M> no_store = {{kMarkMixerStart, 60, 30}, {kMarkFeedForwardStart, 70, 31}, {kMarkMhcUpdate, 84, 35}};
  const std::vector<M> no_mhc = {{kMarkMixerStart, 60, 30}, {kMarkFeedForwardStart, 70, 31},
                                 {kMarkChoicesRequested, 72, 32}};
  const std::vector<Case> cases = {
      {"no marks", {}, {}},
      {"no section start", {{kMarkFeedForwardStart, 0, 0}, {kMarkMhcUpdate, 5, 1}}, {}},
      // complete: total up to the last mark, every store step from its own marks
      {"complete", join(full_layer(0, 0, true), end), {{10, 3, 7, 2, 8, 5, 6, 59, 4, 5, 100, 1}}},
      // without host sums: the sum queue measured from the products queued
      {"no host sums", join(full_layer(0, 0, false), end), {{10, 3, 7, 2, 8, 0, 11, 59, 4, 5, 100, 1}}},
      // the first section ends at the second's start; the second has no store marks and is measured
      // up to its mHC mark
      {"two sections, the second without store marks",
       join(join(full_layer(0, 0, true), no_store), end),
       {{10, 3, 7, 2, 8, 5, 6, 19, 4, 5, 60, 1}, {10, 14, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0}}},
      // no mHC mark: all of the section is the mixer's
      {"no mHC mark", join(no_mhc, end), {{40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0}}},
      // marks before the first start belong to no section
      {"marks before the start", join({{"earlier", 0, 0}, {kMarkFeedForwardStart, 2, 0}}, join(no_store, end)),
       {{10, 14, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0}}},
      // a section that is the last mark measures nothing
      {"a start as the last mark", {{kMarkMixerStart, 5, 1}}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = report_of(c.marks);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(fields(got[i]), c.want[i]) << "section " << i;
  }
}

TEST(TraceReport, TheFirstMarkOfANameCounts) {
  auto marks = join(full_layer(0, 0, true), {{kMarkFeedForwardStart, 44, 14}, {"pass end", 100, 50}});
  auto got = report_of(marks);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mixer_us, 10);
}

TEST(Trace, TakeWithoutBeginIsEmptyAndMarksNeedATrace) {
  EXPECT_TRUE(trace_take().empty());
  EXPECT_FALSE(trace_on());
  // no trace: a mark asks nothing of the driver and keeps nothing
  EXPECT_EQ(trace_mark(kMarkMixerStart, nullptr), std::nullopt);
  EXPECT_TRUE(trace_take().empty());
  EXPECT_TRUE(trace_report({}).empty());
}

// The device lives as long as the process, as in the engine.
const Device* sim_device() {
  static const Device* device = [] {
    auto d = open_device(0);
    return d ? new Device(std::move(*d)) : nullptr;
  }();
  return device;
}

TEST(Trace, TracesArePerThread) {
  ASSERT_TRUE(test::simulated_driver) << dlerror();
  const Device* device = sim_device();
  ASSERT_TRUE(device);
  trace_begin();
  ASSERT_EQ(trace_mark(kMarkMixerStart, device->stream), std::nullopt);
  bool other_had_one = true;
  std::thread([&] { other_had_one = trace_on() || !trace_take().empty(); }).join();
  EXPECT_FALSE(other_had_one);
  trace_begin();  // a new trace drops the old marks
  EXPECT_TRUE(trace_take().empty());
  EXPECT_FALSE(trace_on());
}

TEST(Trace, MarksOnTheDeviceStreamMakeAReport) {
  ASSERT_TRUE(test::simulated_driver) << dlerror();
  const Device* device = sim_device();
  ASSERT_TRUE(device);
  trace_begin();
  for (const M& m : join(join(full_layer(0, 0, false), {{kMarkMixerStart, 0, 0}}), {{"pass end", 0, 0}}))
    ASSERT_EQ(trace_mark(m.name, device->stream), std::nullopt) << m.name;
  auto marks = trace_take();
  ASSERT_EQ(marks.size(), 10u);
  EXPECT_FALSE(trace_on());
  auto report = trace_report(marks);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_TRUE(report[0].store_complete);
  EXPECT_FALSE(report[1].store_complete);
  EXPECT_EQ(report[0].host_sums_us, 0);
  for (const TraceSection& s : report)
    for (double v : fields(s)) EXPECT_GE(v, 0);
  EXPECT_GE(report[0].host_choices_us, 0);
  EXPECT_EQ(trace_report(marks).size(), 2u);  // the report leaves the marks as they were
}

}  // namespace
}  // namespace pelk
