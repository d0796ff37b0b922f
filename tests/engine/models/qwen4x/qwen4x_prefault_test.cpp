// The background read of a mapped pack's expert regions: the span each region is advised over,
// the tally and its line, the thread's start over the load state's queue, and one real run of
// madvise on a mapped file.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "models/qwen4x/prefault.h"
#include "tests/engine/packer/scratch.h"
#include "weights/map.h"

namespace pelk {
namespace {

constexpr uint64_t kFileBytes = 3 * 4096 + 100;  // the last page is a partial one

// Two mapped files of kFileBytes, shared by the whole file's tests.
struct Files {
  testing_files::ScratchDir dir;
  std::vector<std::string> paths;
  Files() {
    for (const char* name : {"a.bin", "b.bin"}) {
      paths.push_back(dir.file(name));
      testing_files::write_bytes(paths.back(), std::string(kFileBytes, 'x'));
    }
  }
  std::shared_ptr<PackMapping> map(size_t k) const {
    auto m = map_pack_file(paths[k]);
    EXPECT_TRUE(m) << m.error();
    return *m;
  }
};
const Files& files() {
  static const Files f;
  return f;
}

// The advise calls seen, and what they answer.
struct Call {
  const void* address;
  size_t length;
  int advice;
  bool watched_gone;  // whether the watched mapping was released by the time of the call
};
std::vector<Call> calls;
int answer = 0;
std::weak_ptr<PackMapping> watched;
int record_advice(void* address, size_t length, int advice) {
  calls.push_back({address, length, advice, watched.expired()});
  return answer;
}
void reset_recorder(int with = 0) {
  calls.clear();
  answer = with;
  watched.reset();
}

TEST(PrefaultSpan, PagesFromTheStartToTheMappingsEnd) {
  constexpr uint64_t none = ~uint64_t(0);
  struct Case {
    uint64_t offset, bytes;
    uint64_t begin, end;  // none: not advised
  };
  const Case cases[] = {
      {0, 4096, 0, 4096},
      {5000, 100, 4096, 5100},            // inside a page: from the page's start
      {8192, 100000, 8192, kFileBytes},   // past the end: to the end
      {4096, std::numeric_limits<uint64_t>::max(), 4096, kFileBytes},
      {12300, 10, 12288, 12310},          // inside the partial last page
      {100, 0, 0, 100},                   // nothing of its own, but the page before it is
      {0, 0, none, none},                 // empty at a page's start
      {8192, 0, none, none},
      {kFileBytes, 10, none, none},       // at the end, inside the last page
      {kFileBytes + 50, 10, none, none},  // past the end, still inside the last page
      {20000, 5, none, none},
  };
  const auto mapping = files().map(0);
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", bytes " + std::to_string(c.bytes));
    reset_recorder();
    const PrefaultTally tally = populate_regions({{mapping, c.offset, c.bytes}}, record_advice);
    EXPECT_EQ(tally.bytes, c.bytes);  // counted whole, advised or not
    if (c.begin == none) {
      EXPECT_TRUE(calls.empty());
      EXPECT_FALSE(tally.all_populated);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, mapping->data + c.begin);
    EXPECT_EQ(calls[0].length, c.end - c.begin);
    EXPECT_EQ(calls[0].advice, 22);
    EXPECT_TRUE(tally.all_populated);
  }
}

TEST(PrefaultRegions, InOrderReleasingEachAndNotingRefusals) {
  for (int refused : {0, -1}) {
    SCOPED_TRACE("answer " + std::to_string(refused));
    reset_recorder(refused);
    auto first = files().map(0), second = files().map(1);
    const uint8_t *a = first->data, *b = second->data;
    watched = first;
    std::vector<ReadAhead> regions{{std::move(first), 4096, 10}, {std::move(second), 0, 8192}};
    const PrefaultTally tally = populate_regions(std::move(regions), record_advice);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].address, a + 4096);
    EXPECT_FALSE(calls[0].watched_gone);
    EXPECT_EQ(calls[1].address, b);
    EXPECT_EQ(calls[1].length, 8192u);
    EXPECT_TRUE(calls[1].watched_gone);  // the first region's mapping went before the second's call
    EXPECT_EQ(tally.bytes, 8202u);
    EXPECT_EQ(tally.all_populated, refused == 0);
  }
}

TEST(PrefaultLine, GigabytesAndSecondsWithOneDecimal) {
  const std::string note = " (the system refused some: their first reads fault)";
  struct Case {
    uint64_t bytes;
    double seconds;
    bool all;
    std::string want;
  };
  const Case cases[] = {
      {1500000000, 2.04, true, "[load] 1.5 GB of the pack mapped in 2.0 s\n"},
      {1500000000, 2.04, false, "[load] 1.5 GB of the pack mapped in 2.0 s" + note + "\n"},
      {12345678901, 0.96, true, "[load] 12.3 GB of the pack mapped in 1.0 s\n"},
      {49999999, 61.26, true, "[load] 0.0 GB of the pack mapped in 61.3 s\n"},
      {0, std::numeric_limits<double>::quiet_NaN(), true, "[load] 0.0 GB of the pack mapped in 0.0 s\n"},
      {0, -3.0, false, "[load] 0.0 GB of the pack mapped in 0.0 s" + note + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(prefault_line(c.bytes, c.seconds, c.all), c.want);
}

// Starts the thread over the queue and waits for it; what it wrote to standard error.
std::string started_line(QxLoadState& load, AdviseCall advise, bool& started) {
  ::testing::internal::CaptureStderr();
  std::future<void> done = start_qx_expert_thread(load, advise);
  started = done.valid();
  if (started) {
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(StartQxExpertThread, EmptyQueueStartsNothingElseTakesTheQueue) {
  reset_recorder();
  QxLoadState load;
  bool started = true;
  EXPECT_EQ(started_line(load, record_advice, started), "");
  EXPECT_FALSE(started);
  EXPECT_TRUE(calls.empty());

  auto mapping = files().map(0);
  load.read_ahead = {{mapping, 0, kFileBytes}, {mapping, 8192, 0}};
  const std::string line = started_line(load, record_advice, started);
  EXPECT_TRUE(started);
  EXPECT_TRUE(load.read_ahead.empty());
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[load\] 0\.0 GB of the pack mapped in [0-9]+\.[0-9] s)"
                                                R"( \(the system refused some: their first reads fault\)\n)")))
      << line;
  EXPECT_EQ(mapping.use_count(), 1);  // the thread let its references go
  EXPECT_EQ(started_line(load, record_advice, started), "");  // taken once: nothing left to start
  EXPECT_FALSE(started);
}

// The real call: a kernel from 5.14 populates, an older one refuses the advice; both are a result.
TEST(StartQxExpertThread, RealMappedFile) {
  QxLoadState load;
  auto mapping = files().map(1);
  load.read_ahead = {{mapping, 0, kFileBytes}, {mapping, 5000, 4000}};
  bool started = false;
  const std::string line = started_line(load, madvise_call, started);
  EXPECT_TRUE(started);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[load\] 0\.0 GB of the pack mapped in [0-9]+\.[0-9] s)"
                                                R"(( \(the system refused some: their first reads fault\))?\n)")))
      << line;
  const bool populated = line.find("refused") == std::string::npos;
  // The same answer directly: populated exactly when the kernel takes the advice.
  const int direct = ::madvise(const_cast<uint8_t*>(mapping->data), kFileBytes, 22);
  EXPECT_EQ(populated, direct == 0);
}

}  // namespace
}  // namespace pelk
