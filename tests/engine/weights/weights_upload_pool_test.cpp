// The ordered upload pool on the simulated device: uploads in index order, the window that bounds
// the preparations ahead, the first failure (a job's or an upload's) stopping the pool, and a job
// that throws taking precedence over a kept error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/threads.h"
#include "sim.h"
#include "weights/upload_pool.h"

namespace pelk {
namespace {

using UploadPoolTest = test::SimDeviceTest;

// Item i: one data byte holding i, so the slots show which item each holds.
PackedMatrix item_matrix(uint64_t i) {
  PackedMatrix m;
  m.data = {uint8_t(i)};
  m.h0 = 0x02000000;
  m.rows = 64;
  m.columns = 16;
  return m;
}

uint8_t stored_byte(const DeviceTensor& t) {
  uint8_t b = 0;
  copy_chunks({{reinterpret_cast<const void*>(t.data_ptr()), &b, 1}});
  return b;
}

// What the jobs of one run did.
struct JobLog {
  std::mutex mutex;
  std::set<uint64_t> prepared;
  std::set<std::thread::id> threads;
  void note(uint64_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    prepared.insert(i);
    threads.insert(std::this_thread::get_id());
  }
};

TEST_F(UploadPoolTest, UploadsInOrderOnEveryThreadCount) {
  struct Case {
    uint64_t n, threads;
    size_t most_threads;
  };
  for (const Case& c : std::vector<Case>{{0, 4, 0}, {1, 0, 1}, {12, 0, 1}, {12, 1, 1}, {40, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.n << " items on " << c.threads << " threads");
    const auto before = sim.live();
    JobLog log;
    ItemSlots slots = new_item_slots(c.n);
    ItemJob job = [&](uint64_t i) -> Result<PackedMatrix, std::string> {
      log.note(i);
      return item_matrix(i);
    };
    EXPECT_FALSE(upload_items(c.n, c.threads, job, slots, false));
    ASSERT_EQ(slots.size(), c.n);
    for (uint64_t i = 0; i < c.n; ++i) {
      ASSERT_TRUE(slots[i]);
      EXPECT_EQ(stored_byte(*slots[i]), uint8_t(i));
    }
    EXPECT_LE(log.threads.size(), c.most_threads);
    slots.clear();
    EXPECT_EQ(sim.live(), before);
  }
}

TEST_F(UploadPoolTest, FirstFailureStopsThePool) {
  // A job failure at item 5 of 20 on 4 workers (a window of 8), and an upload failure at item 7
  // (each upload makes three device buffers).
  struct Case {
    const char* what;
    uint64_t failing;
    bool job_fails;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"job", 5, true, "item 5 unreadable"},
                                         {"upload", 7, false, "cuMemAlloc: out of memory (2)"}}) {
    SCOPED_TRACE(c.what);
    const auto before = sim.live();
    JobLog log;
    ItemSlots slots = new_item_slots(20);
    ItemJob job = [&](uint64_t i) -> Result<PackedMatrix, std::string> {
      log.note(i);
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 3)));
      if (c.job_fails && i == c.failing) return err(c.error);
      return item_matrix(i);
    };
    if (!c.job_fails) sim.fail("cuMemAlloc", 3 * c.failing + 1, 0);
    auto failure = upload_items(20, 4, job, slots, true);
    sim.fail("cuMemAlloc", 0, 0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, c.error);
    for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(slots[i].has_value(), i < c.failing) << i;
    // Nothing at or past the items taken plus the window is ever prepared.
    ASSERT_FALSE(log.prepared.empty());
    EXPECT_LT(*log.prepared.rbegin(), c.failing + 1 + 8);
    slots.clear();
    EXPECT_EQ(sim.live(), before);
  }
}

TEST_F(UploadPoolTest, AThrowingJobComesBeforeAKeptError) {
  // Item 2 fails only once item 9 has thrown, so both happen and the throw is what is reported.
  std::atomic<bool> thrown{false};
  ItemJob job = [&](uint64_t i) -> Result<PackedMatrix, std::string> {
    if (i == 9) {
      thrown = true;
      throw std::runtime_error("boom");
    }
    if (i == 2) {
      while (!thrown) std::this_thread::sleep_for(std::chrono::microseconds(50));
      return err(std::string("item 2 unreadable"));
    }
    return item_matrix(i);
  };
  ItemSlots slots = new_item_slots(20);
  EXPECT_EQ(upload_items(20, 4, job, slots, false), std::string(kScopedThreadPanicked));
  EXPECT_TRUE(slots[1]);
  EXPECT_FALSE(slots[2]);
  // A throw alone ends the run the same way, without waiting for the thrown item.
  ItemJob thrower = [](uint64_t) -> Result<PackedMatrix, std::string> { throw std::runtime_error("boom"); };
  ItemSlots few = new_item_slots(3);
  EXPECT_EQ(upload_items(3, 2, thrower, few, false), std::string(kScopedThreadPanicked));
}

TEST_F(UploadPoolTest, EmptySlotIsAnInternalFault) {
  ItemSlots slots = new_item_slots(2);
  EXPECT_THROW(take_item(slots, 0), FatalError);
  EXPECT_THROW(take_item(slots, 5), FatalError);
}

TEST_F(UploadPoolTest, StressManyItemsOnManyWorkers) {
  const uint64_t n = 300;
  std::atomic<uint64_t> calls{0};
  ItemJob job = [&](uint64_t i) -> Result<PackedMatrix, std::string> {
    ++calls;
    if (i % 7 == 0) std::this_thread::yield();
    return item_matrix(i);
  };
  for (uint64_t threads : {2, 8, 16}) {
    calls = 0;
    ItemSlots slots = new_item_slots(n);
    EXPECT_FALSE(upload_items(n, threads, job, slots, false));
    EXPECT_EQ(calls.load(), n);
    for (uint64_t i = 0; i < n; i += 37) EXPECT_EQ(stored_byte(*slots[i]), uint8_t(i));
  }
}

}  // namespace
}  // namespace pelk
