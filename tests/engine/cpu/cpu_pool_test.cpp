// The host worker pool: inline runs, one pool per (threads, pin), callers one batch at a time,
// failing items, the spin budget, and the host experts' records.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/threads.h"
#include "cpu/cpu_experts.h"

namespace pelk {
namespace {

std::string fatal_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

TEST(HostPool, SmallBatchesRunInlineInOrder) {
  uint64_t pools = host_pool_count();
  std::vector<uint64_t> order;
  const auto caller = std::this_thread::get_id();
  auto record = [&](uint64_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  };
  run_on_host_pool(8, true, 0, record);
  run_on_host_pool(8, true, 1, record);
  run_on_host_pool(1, false, 5, record);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(host_pool_count(), pools);
  // inline, an item's own error ends the call at once
  std::vector<uint64_t> ran;
  EXPECT_EQ(fatal_text([&] { run_on_host_pool(1, false, 4, [&](uint64_t i) {
              ran.push_back(i);
              if (i == 1) fatal("item one failed");
            }); }),
            "item one failed");
  EXPECT_EQ(ran, (std::vector<uint64_t>{0, 1}));
}

TEST(HostPool, OnePoolPerThreadCountAndPin) {
  uint64_t pools = host_pool_count();
  // The distinct threads that ran the items: each item holds its thread until `threads` threads
  // have joined in (or a few seconds have passed), so that every one of the pool's threads, the
  // caller among them, takes a share and a pool of another size shows in the count.
  auto threads_of = [](uint64_t threads, bool pin) {
    std::mutex m;
    std::condition_variable joined;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> runs(200);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    run_on_host_pool(threads, pin, 200, [&](uint64_t i) {
      runs[i]++;
      std::unique_lock<std::mutex> hold(m);
      if (ids.insert(std::this_thread::get_id()).second) joined.notify_all();
      joined.wait_until(hold, until, [&] { return ids.size() >= threads; });
    });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    return ids.size();
  };
  EXPECT_EQ(threads_of(3, false), 3u);
  EXPECT_EQ(host_pool_count(), pools + 1);
  EXPECT_EQ(threads_of(3, false), 3u);
  EXPECT_EQ(host_pool_count(), pools + 1);
  EXPECT_EQ(threads_of(3, true), 3u);
  EXPECT_EQ(host_pool_count(), pools + 2);
  // 0 resolves to the CPUs available and registers under that number
  threads_of(0, false);
  uint64_t after_zero = host_pool_count();
  const uint64_t cpus = usable_cpus();
  EXPECT_EQ(threads_of(cpus, false), cpus);
  EXPECT_EQ(host_pool_count(), after_zero);
}

TEST(HostPool, TwoCallersTakeTurns) {
  std::atomic<int> active[2] = {0, 0};
  std::atomic<bool> overlap{false};
  auto batch = [&](int me) {
    for (int round = 0; round < 20; ++round)
      run_on_host_pool(4, false, 16, [&](uint64_t) {
        active[me]++;
        if (active[1 - me].load() != 0) overlap = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        active[me]--;
      });
  };
  std::thread a(batch, 0), b(batch, 1);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load());
}

TEST(HostPool, AFailingItemFailsTheBatchAfterTheRest) {
  std::vector<std::atomic<int>> runs(100);
  EXPECT_EQ(fatal_text([&] { run_on_host_pool(4, false, 100, [&](uint64_t i) {
              runs[i]++;
              if (i == 17 || i == 60) fatal("bad item");
            }); }),
            kWorkItemPanicked);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  std::atomic<uint64_t> sum{0};
  run_on_host_pool(4, false, 100, [&](uint64_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950u);
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The spin budget is once per process: these run in a fresh process of their own.
TEST(HostPoolSpin, FirstUserSetsTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (pool_spin_us() != kSpinUnset) std::exit(2);
        run_on_host_pool(3, true, 8, [](uint64_t) {});
        std::exit(pool_spin_us() == 2000 ? 0 : 3);
      },
      testing::ExitedWithCode(0), ".*");
  EXPECT_EXIT(
      {
        run_on_host_pool(3, false, 8, [](uint64_t) {});
        std::exit(pool_spin_us() == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), ".*");
  EXPECT_EXIT(
      {
        set_pool_spin_us(0);
        run_on_host_pool(4, true, 8, [](uint64_t) {});
        if (pool_spin_us() != 0) std::exit(3);
        // no thread spins: idle workers and caller use no processor time
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double before = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::exit(cpu_seconds() - before < 0.02 ? 0 : 4);
      },
      testing::ExitedWithCode(0), ".*");
}

TEST(HbExperts, HalvesMustBeValidAndAlike) {
  auto matrix = [](uint64_t rows, uint64_t cols, uint32_t bits) {
    return HbMatrix{std::vector<uint8_t>(rows * bits * cols / 8), std::vector<uint8_t>(rows * cols / 16),
                    std::vector<uint8_t>(rows * (2u << bits)), rows, cols, bits};
  };
  const HbMatrix a = matrix(4, 64, 2), b = matrix(4, 64, 2), wide = matrix(4, 96, 2), three = matrix(4, 64, 3);
  auto paired = pair_hb_halves(a.view(), b.view());
  ASSERT_TRUE(paired.ok());
  EXPECT_EQ(paired->up.codes.data(), a.codes.data());
  EXPECT_EQ(paired->down.codes.data(), b.codes.data());
  EXPECT_EQ(pair_hb_halves(a.view(), wide.view()).error(),
            "an expert's up is 4 x 64 at 2 bits and its transposed down 4 x 96 at 2 bits: valid matrices of the "
            "same shape are wanted");
  EXPECT_EQ(pair_hb_halves(three.view(), a.view()).error(),
            "an expert's up is 4 x 64 at 3 bits and its transposed down 4 x 64 at 2 bits: valid matrices of the "
            "same shape are wanted");
  HbView short_table = a.view();
  short_table.table = short_table.table.first(1);
  EXPECT_FALSE(pair_hb_halves(short_table, b.view()).ok());
}

}  // namespace
}  // namespace pelk
