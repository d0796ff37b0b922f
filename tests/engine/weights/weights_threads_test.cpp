// The loaders' threads: the reader thread's chunks, files and failures; the ordered workers'
// window and stop; the disk pool's named threads; how many loaders a process kept to some CPUs gets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fixture.h"
#include "weights/threads.h"

namespace pelk {
namespace {

using test::ScratchDir;

// Drives the loaders' threading code with small inputs and forced timings. ReaderRun plays the
// loader: it offers buffer indices on one channel, takes filled chunks from another and returns
// each buffer after copying it out, until the reader's sending end closes. The run_ordered tests
// pair a job, which may run on several threads at once and so shares state through a mutex or
// atomics, with a consume callback whose calls are checked for index order. Flags and sleeps make
// late failures and slow consumers happen on purpose. The last test narrows its own CPU affinity
// and restores it afterwards.
TEST(SplitChunks, SizesAtTheStagingLimit) {
  // Three requests give 1 + 0 + 2 chunks: a full one, none for the empty request, then a full one
  // and a single byte.
  std::vector<ReadRequest> reads = {{"a", "f", 0, kStagingBytes}, {"b", "f", 0, 0}, {"c", "f", 0, kStagingBytes + 1}};
  std::vector<ReadChunk> chunks = split_chunks(reads);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].length, kStagingBytes);
  // The index counts requests, including the empty one that has no chunk, so the second chunk
  // names request 2.
  EXPECT_EQ(chunks[1].request, 2u);
  EXPECT_EQ(chunks[2].offset, kStagingBytes);
  EXPECT_EQ(chunks[2].length, 1u);
}

// Runs the reader over small staging buffers and gathers what it sends.
struct ReaderRun {
  std::vector<std::vector<uint8_t>> received;
  std::optional<std::string> error;
  size_t messages = 0;

  // Cuts the requests itself instead of calling split_chunks, so a few bytes are enough to need
  // several chunks: a length of 6 with chunk_bytes 4 gives (0, 4) and (4, 2). chunk_bytes must be
  // above zero or the inner loop never advances.
  ReaderRun(const std::vector<ReadRequest>& reads, uint64_t chunk_bytes) {
    std::vector<ReadChunk> chunks;
    for (uint64_t r = 0; r < reads.size(); ++r)
      for (uint64_t off = 0; off < reads[r].length; off += chunk_bytes)
        chunks.push_back({r, off, std::min(chunk_bytes, reads[r].length - off)});
    // The buffers are never resized after this, so the pointers gathered in staging stay valid
    // until the reader is joined.
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(chunk_bytes));
    std::vector<uint8_t*> staging;
    for (auto& b : buffers) staging.push_back(b.data());
    auto [free_tx, free_rx] = make_channel<uint64_t>();
    auto [filled_tx, filled_rx] = make_channel<ReaderMessage>();
    for (uint64_t b = 0; b < 3; ++b) free_tx.send(b);
    // The thread gets its own copies of the lists and takes over its two channel ends. Its sending
    // end closes when it finishes, which is what ends the loop below.
    std::thread reader(read_chunks, reads, chunks, staging, std::move(free_rx), std::move(filled_tx));
    for (;;) {
      std::optional<ReaderMessage> m = filled_rx.recv();
      if (!m) break;
      ++messages;
      if (auto* text = std::get_if<std::string>(&*m)) {
        error = *text;
        // A fault does not leave the loop, so chunks sent after it would still be counted in
        // received.
        continue;
      }
      auto ready = std::get<ChunkReady>(*m);
      EXPECT_EQ(ready.ordinal, received.size());
      // The bytes are copied before the index goes back, since the reader may then overwrite the
      // buffer. A last chunk can be shorter than its buffer, so only the chunk's length is taken.
      received.emplace_back(buffers[ready.buffer].begin(),
                            buffers[ready.buffer].begin() + chunks[ready.ordinal].length);
      free_tx.send(ready.buffer);
    }
    reader.join();
  }
};

TEST(ReadChunks, ReadsInOrderAndReportsFaults) {
  ScratchDir dir;
  dir.write("a.bin", "0123456789abcdef");
  dir.write("b.bin", "XYZ");
  const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
  {
    // Two requests in one file, one of length 0 in a file that does not exist (never opened).
    ReaderRun run({{"first", a, 2, 6}, {"none", dir.file("missing"), 0, 0}, {"second", a, 10, 6}, {"b", b, 0, 3}}, 4);
    EXPECT_FALSE(run.error);
    std::vector<std::string> got;
    for (auto& r : run.received) got.emplace_back(r.begin(), r.end());
    // With chunks of 4, six bytes from offset 2 arrive as "2345" and "67", and six from offset 10
    // end exactly at the end of the 16-byte file.
    EXPECT_EQ(got, (std::vector<std::string>{"2345", "67", "abcd", "ef", "XYZ"}));
  }
  struct Fault {
    std::vector<ReadRequest> reads;
    std::string error;
    size_t chunks_before;
  };
  // The read from offset 12 gets its first chunk, bytes 12 to 15, and fails on the next, so with
  // the chunk of "t" two arrive. The missing file fails at once, leaving only the chunk of "t".
  const std::vector<Fault> faults = {
      {{{"t", a, 0, 4}, {"past the end", a, 12, 8}, {"t2", b, 0, 3}},
       a + " (past the end): failed to fill whole buffer", 2},
      {{{"t", a, 0, 4}, {"gone", dir.file("missing"), 0, 4}}, dir.file("missing") + ": No such file or directory (os error 2)", 1},
  };
  for (const Fault& f : faults) {
    ReaderRun run(f.reads, 4);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(*run.error, f.error);
    EXPECT_EQ(run.received.size(), f.chunks_before);  // nothing after the failure
  }
}

TEST(ReadChunks, EndsWhenTheLoaderStops) {
  ScratchDir dir;
  dir.write("a.bin", std::string(64, 'x'));
  std::vector<ReadRequest> reads = {{"a", dir.file("a.bin"), 0, 64}};
  // Four chunks share one buffer, so the reader cannot get past a chunk until the buffer is handed
  // back.
  std::vector<ReadChunk> chunks = {{0, 0, 8}, {0, 8, 8}, {0, 16, 8}, {0, 24, 8}};
  std::vector<uint8_t> buffer(8);
  for (bool close_free : {true, false}) {
    auto [free_tx, free_rx] = make_channel<uint64_t>();
    auto [filled_tx, filled_rx] = make_channel<ReaderMessage>();
    free_tx.send(0);
    std::thread reader(read_chunks, reads, chunks, std::vector<uint8_t*>{buffer.data()}, std::move(free_rx),
                       std::move(filled_tx));
    if (close_free) {
      ASSERT_TRUE(filled_rx.recv());
      free_tx.close();  // no buffer comes back: the reader ends at its next receive
      EXPECT_FALSE(filled_rx.recv());
    } else {
      { auto gone = std::move(filled_rx); }  // its next send fails
      // If the first chunk was sent before the receiver went away, this buffer lets the reader go
      // on to a send that fails. Otherwise the first send has already failed and the buffer is not
      // needed.
      free_tx.send(0);
    }
    reader.join();
  }
}

TEST(OrderedWorkers, WindowBoundsTheWorkAhead) {
  for (uint64_t threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    const uint64_t jobs = 40, window = 2 * threads;
    std::mutex m;
    uint64_t consumed_seen = 0, worst_ahead = 0;
    std::function<Result<uint64_t, std::string>(uint64_t)> job = [&](uint64_t i) -> Result<uint64_t, std::string> {
      std::lock_guard<std::mutex> lock(m);
      // Measures how far job i runs ahead of the consumer: job 5 with 2 results consumed is 3
      // ahead. The inner min keeps the unsigned subtraction from wrapping.
      worst_ahead = std::max(worst_ahead, i - std::min(i, consumed_seen));
      return i * i;
    };
    std::vector<uint64_t> order;
    std::function<std::optional<std::string>(uint64_t, uint64_t&)> consume = [&](uint64_t i, uint64_t& v) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow consumer
      order.push_back(v);
      // Locked only after the sleep. Holding the mutex through it would block the jobs and hide
      // how far they run ahead.
      std::lock_guard<std::mutex> lock(m);
      consumed_seen = i + 1;
      return std::optional<std::string>();
    };
    EXPECT_FALSE(run_ordered<uint64_t>(jobs, threads, job, consume));
    ASSERT_EQ(order.size(), jobs);
    for (uint64_t i = 0; i < jobs; ++i) EXPECT_EQ(order[i], i * i);
    // consumed_seen trails the taken count by the result being consumed.
    EXPECT_LE(worst_ahead, window);
  }
}

TEST(OrderedWorkers, FirstFailureInOrderStopsTheRest) {
  std::atomic<uint64_t> started{0};
  std::function<Result<int, std::string>(uint64_t)> job = [&](uint64_t i) -> Result<int, std::string> {
    ++started;
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // later jobs finish first
      return err(std::string("job 0 failed"));
    }
    return int(i);
  };
  std::function<std::optional<std::string>(uint64_t, int&)> consume = [](uint64_t, int&) {
    return std::optional<std::string>();
  };
  auto failure = run_ordered<int>(100, 4, job, consume);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "job 0 failed");
  EXPECT_LE(started.load(), 8u + 4u);  // the window, plus the jobs held by waiting workers
  // A job that throws reads as a scoped thread that panicked, also when an earlier job failed.
  std::function<Result<int, std::string>(uint64_t)> thrower = [](uint64_t) -> Result<int, std::string> {
    throw std::runtime_error("boom");
  };
  // The comparison also fails for an empty optional, so no separate check for a failure is needed.
  EXPECT_EQ(run_ordered<int>(3, 2, thrower, consume), std::string(kScopedThreadPanicked));
  std::atomic<bool> thrown{false};
  std::function<Result<int, std::string>(uint64_t)> late_thrower = [&](uint64_t i) -> Result<int, std::string> {
    // Job 0 spins until this flag is set, so both failures happen in every run. That needs two
    // workers, because job 0 occupies one while job 1 throws on the other.
    if (i == 1) {
      thrown = true;
      throw std::runtime_error("boom");
    }
    while (!thrown) std::this_thread::yield();
    return err(std::string("job 0 failed"));
  };
  EXPECT_EQ(run_ordered<int>(2, 2, late_thrower, consume), std::string(kScopedThreadPanicked));
  // A thread count of 0 runs one worker.
  EXPECT_FALSE(run_ordered<int>(0, 0, thrower, consume));
}

TEST(OrderedWorkers, AnEarlierJobFailingLateWinsOverALaterJobDone) {
  // Job 5 fails only once job 7 has finished: job 5's error is returned, job 7 is never consumed.
  std::atomic<bool> seven_done{false};
  std::function<Result<uint64_t, std::string>(uint64_t)> job = [&](uint64_t i) -> Result<uint64_t, std::string> {
    // Set while job 7 runs, with job 5 still holding one of the four workers. The window must
    // therefore reach two jobs past the one that is stuck.
    if (i == 7) seven_done = true;
    if (i != 5) return i;
    while (!seven_done) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return err(std::string("job 5 failed"));
  };
  std::vector<uint64_t> consumed;
  std::function<std::optional<std::string>(uint64_t, uint64_t&)> consume = [&](uint64_t, uint64_t& v) {
    consumed.push_back(v);
    return std::optional<std::string>();
  };
  EXPECT_EQ(run_ordered<uint64_t>(12, 4, job, consume), std::string("job 5 failed"));
  EXPECT_EQ(consumed, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  // No reader threads asked: one runs every job, in order.
  consumed.clear();
  seven_done = true;
  std::function<Result<uint64_t, std::string>(uint64_t)> plain = [](uint64_t i) -> Result<uint64_t, std::string> {
    return i * 10;
  };
  EXPECT_FALSE(run_ordered<uint64_t>(6, 0, plain, consume));
  EXPECT_EQ(consumed, (std::vector<uint64_t>{0, 10, 20, 30, 40, 50}));
}

TEST(DiskPool, SixteenNamedThreadsRunEveryJob) {
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < 200; ++i)
    jobs.push_back([&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(m);
      names.insert(name);
      ++ran;
      // Sleeping with the mutex held keeps this thread busy while others pick up jobs, so more
      // than one name is gathered.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  // The jobs refer to locals of this test, so the call must not return before the last one has
  // finished. The count checked right after it shows that.
  run_on_disk_pool(std::move(jobs));
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(disk_pool().started, 16u);
  for (const std::string& n : names) EXPECT_TRUE(n.starts_with("pelk-disk-")) << n;
  // Scheduling decides which threads get a job, so the test does not ask for all sixteen names.
  EXPECT_GT(names.size(), 1u);
}

TEST(LoaderThreads, OneForEachCpuTheProcessMayUseUpToSixteen) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(loader_threads(), std::min<uint64_t>(CPU_COUNT(&saved), 16));
  // Finds the highest CPU in the current set. Pinning to a fixed number such as 0 could fail where
  // the process is not allowed to use it.
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &saved)) --last;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // as under taskset -c <last>
  // The result is kept and the old affinity restored before comparing, so later tests in this
  // process do not stay on one CPU.
  const uint64_t kept = loader_threads();
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace pelk
