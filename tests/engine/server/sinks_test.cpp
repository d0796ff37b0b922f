// The offloaded runner's reply sink: stop ids, a vanished client, and the live-status count.
#include <gtest/gtest.h>

#include "server/monitor.h"
#include "server/sinks.h"

namespace pelk {
namespace {

// The monitor state is shared by the whole process, so a test either compares with a count taken
// beforehand or resets it first.
uint64_t made() {
  return with_monitor([](MonitorState& s) { return s.made; });
}

// Reads until recv gives nothing, which happens once the sender is gone. The sink owns the sender,
// so callers destroy the sink in an inner scope before draining. std::get throws on an event that
// is not a token.
std::vector<uint32_t> drain(Receiver<ReplyEvent>& rx) {
  std::vector<uint32_t> out;
  for (;;) {
    auto sender_gone = rx.recv();
    if (!sender_gone) return out;
    out.push_back(std::get<ReplyToken>(*sender_gone).token);
  }
}

TEST(ReplySink, StopIdEndsTheListWithoutCounting) {
  auto [tx, rx] = make_channel<ReplyEvent>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t before = made();
  {
    ReplySink sink{std::move(tx), {9}, stopped, cancel};
    const uint32_t step[] = {4, 9, 5};
    sink.push(step);
  }
  EXPECT_EQ(drain(rx), std::vector<uint32_t>{4});
  EXPECT_FALSE(stopped->load());
  // Token 4 was sent, yet the count stays: a step cut short by a stop id adds nothing.
  EXPECT_EQ(made(), before);
}

TEST(ReplySink, CountsWholeStepsAndMovesTheStatusToWriting) {
  // Known starting values make the later checks absolute.
  with_monitor([](MonitorState& s) {
    s.status = "reading";
    s.made = 0;
    return 0;
  });
  auto [tx, rx] = make_channel<ReplyEvent>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    ReplySink sink{std::move(tx), {}, stopped, std::make_shared<std::atomic<bool>>(false)};
    const uint32_t step[] = {1, 2, 3};
    sink.push(step);
  }
  EXPECT_EQ(drain(rx), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(made(), 3u);
  EXPECT_EQ(with_monitor([](MonitorState& s) { return s.status; }), "writing");
}

TEST(ReplySink, AGoneClientStopsIt) {
  auto [tx, rx] = make_channel<ReplyEvent>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  ReplySink sink{std::move(tx), {}, stopped, std::make_shared<std::atomic<bool>>(false)};
  { auto gone = std::move(rx); }
  // The receiver died with the inner scope above, so this push meets a closed channel.
  const uint32_t step[] = {1, 2};
  sink.push(step);
  EXPECT_TRUE(stopped->load());
  // Taken after the first push, so only the second one is measured.
  uint64_t before = made();
  sink.push(step);
  EXPECT_EQ(made(), before);
}

}  // namespace
}  // namespace pelk
