#include "base/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(Channel, ValuesArriveInOrderFromManySenders) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([tx = tx, s] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(s * 1000 + i));
    });
  tx.close();
  for (auto& t : senders) t.join();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int s = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[s]);
    last[s] = i;
    ++count;
  }
  EXPECT_EQ(count, 400);  // recv gives nothing once every sender is gone
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(Channel, LastSenderMayGoAfterTheReceiver) {
  // The last sender's close must not touch the shared state after letting go of it.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.close(); });
    { auto gone = std::move(rx); }
    t.join();
  }
}

}  // namespace
}  // namespace pelk
