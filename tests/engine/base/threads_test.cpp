/*
 * Checks how failures and results come back from threads, and how many CPUs the process may use. A
 * worker's exception must not escape its thread: ThreadGroup and ScopedThread turn it into a fixed
 * text that join returns. PoisonLock records that a holder was ended by an exception, so that
 * later lockers are refused. Where timing matters, the tests use atomics, joins or a condition
 * variable, not sleeps.
 */
#include "base/threads.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "base/poison.h"

namespace pelk {
namespace {

TEST(ThreadGroup, AWorkerThatThrowsGivesTheGroupsText) {
  ThreadGroup group(kPackingThreadPanicked);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop moves on while the workers run. The count goes up
    // before the throw, so worker 2 is counted as well.
    group.spawn([&, i] {
      ran++;
      if (i == 2) fatal("a matrix this layout does not take");
    });
  }
  EXPECT_EQ(group.join(), std::optional<std::string>("a packing thread panicked"));
  EXPECT_EQ(ran.load(), 4);  // the others ran to their end
  EXPECT_EQ(group.panicked(), 1u);
}

TEST(ThreadGroup, CleanWorkersGiveNothingAndTheDefaultTextIsTheScopedOne) {
  ThreadGroup group;
  group.spawn([] {});
  EXPECT_EQ(group.join(), std::nullopt);
  // The same group is used again after a join that found nothing wrong.
  group.spawn([] { throw 42; });  // not even a std::exception
  EXPECT_EQ(group.join(), std::optional<std::string>("a scoped thread panicked"));
}

TEST(ThreadGroup, NamesItsThreads) {
  ThreadGroup group;
  std::string seen;
  group.spawn([&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }, "pelk-disk-12-and-more");
  // The join also orders the worker's write to seen before the read below.
  group.join();
  EXPECT_EQ(seen, "pelk-disk-12-an");  // the kernel keeps 15 bytes
}

// The calling thread's affinity set as a list of CPUs.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A failed call gives an empty list, which the caller asserts against.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The calling thread kept to `cpus` until the end of the scope, as taskset keeps a program.
class KeptTo {
 public:
  explicit KeptTo(const std::vector<int>& cpus) {
    CPU_ZERO(&saved_);
    // The old set is saved before it is narrowed, since the destructor restores from it.
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  }
  ~KeptTo() { sched_setaffinity(0, sizeof saved_, &saved_); }
  // A copy would restore the saved set a second time, at the end of its own scope.
  KeptTo(const KeptTo&) = delete;
  KeptTo& operator=(const KeptTo&) = delete;

 private:
  cpu_set_t saved_;
};

TEST(UsableCpus, CountsTheAffinitySetNotTheMachine) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usable_cpus(), allowed.size());
  {
    // Takes a CPU from the allowed list, because a fixed number such as 0 may lie outside it.
    KeptTo one({allowed.back()});
    EXPECT_EQ(usable_cpus(), 1u);
    uint64_t in_a_new_thread = 0;
    std::thread([&] { in_a_new_thread = usable_cpus(); }).join();
    EXPECT_EQ(in_a_new_thread, 1u);  // the workers it starts inherit the set
  }
  if (allowed.size() >= 2) {
    KeptTo two({allowed.front(), allowed.back()});
    EXPECT_EQ(usable_cpus(), 2u);
  }
  EXPECT_EQ(usable_cpus(), allowed.size());
}

TEST(ScopedThread, GivesItsResultOrThePanicText) {
  ScopedThread<int> good("pelk-pack", kThePackingThreadPanicked, [] { return 7; });
  auto r = good.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);

  ScopedThread<std::string> bad("pelk-pack", kThePackingThreadPanicked,
                                []() -> std::string { throw std::runtime_error("boom"); });
  auto b = bad.join();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "the packing thread panicked");
}

TEST(ScopedThread, CanBePolledWhileItRuns) {
  std::atomic<bool> go{false};
  ScopedThread<int> t("poll", kScopedThreadPanicked, [&] {
    while (!go) std::this_thread::yield();
    return 1;
  });
  // Cannot race: the worker spins until go is set, which happens only on the next line.
  EXPECT_FALSE(t.finished());
  go = true;
  while (!t.finished()) std::this_thread::yield();
  EXPECT_EQ(*t.join(), 1);
}

TEST(PoisonLock, AHolderEndedByAnExceptionPoisonsIt) {
  PoisonLock<int> census(0);
  {
    auto g = census.lock();
    ASSERT_TRUE(g);
    **g = 5;
  }
  // A guard released in the normal way leaves the lock healthy, even after a write.
  EXPECT_FALSE(census.is_poisoned());

  ThreadGroup group;
  group.spawn([&] {
    auto g = census.lock();
    **g = 6;
    throw std::runtime_error("fault while holding the lock");
  });
  EXPECT_TRUE(group.join());
  EXPECT_TRUE(census.is_poisoned());
  // If the refused call kept the mutex, lock_anyway on the next line would block for good.
  EXPECT_FALSE(census.lock());               // refused, and released again:
  EXPECT_EQ(*census.lock_anyway(), 6);       // the data is as the holder left it
}

TEST(PoisonLock, AnExceptionThrownAfterTheGuardIsGoneDoesNotPoison) {
  PoisonLock<int> lock(0);
  try {
    { auto g = lock.lock(); }
    throw std::runtime_error("later");
  } catch (...) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  // A guard taken while another exception is already in flight is judged by new ones only.
  try {
    throw 1;
  } catch (...) {
    auto g = lock.lock();
  }
  EXPECT_FALSE(lock.is_poisoned());
}

TEST(PoisonLock, GuardWaitsOnAConditionVariable) {
  PoisonLock<int> lock(0);
  std::condition_variable cv;
  ThreadGroup group;
  group.spawn([&] {
    auto g = lock.lock();
    **g = 1;
    cv.notify_all();
  });
  auto g = lock.lock();
  // The wait releases the mutex through native(), which lets the worker in. The predicate covers
  // both orders: if the worker ran first, the value is already 1 and the wait returns at once.
  cv.wait(g->native(), [&] { return **g == 1; });
  EXPECT_EQ(**g, 1);
  g.reset();
  group.join();
}

}  // namespace
}  // namespace pelk
