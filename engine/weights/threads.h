// The thread machinery of the loaders: the packed loader's reader thread, which reads chunks into
// page-locked staging buffers used in turn; the ordered workers, whose results the loader takes
// strictly in job order with at most a window of jobs ahead; and the process-wide disk pool of
// sixteen "pelk-disk-{n}" threads that runs the expert readers' read jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/text.h"
#include "base/threads.h"

namespace pelk {

// ---- reader thread -----------------------------------------------------------------------------

inline constexpr uint64_t kStagingBytes = 134217728;  // one staging buffer, and the largest chunk

struct ReadRequest {
  std::string name;
  std::string path;
  uint64_t offset = 0;  // in the file
  uint64_t length = 0;
};

struct ReadChunk {
  uint64_t request = 0;  // index into the read list
  uint64_t offset = 0;   // within the request
  uint64_t length = 0;   // at most kStagingBytes
};

struct ChunkReady {
  uint64_t ordinal = 0;  // the chunk's position in the chunk list
  uint64_t buffer = 0;   // the staging buffer that holds it
};
using ReaderMessage = std::variant<ChunkReady, std::string>;

// The chunks of the requests in order: ceil(length / kStagingBytes) each, none for length 0.
std::vector<ReadChunk> split_chunks(const std::vector<ReadRequest>& reads);

// The reader thread's body. For each chunk it takes a free buffer index, reads the chunk into that
// buffer and sends the index on `filled`; it ends quietly when either channel is closed and
// after the first error, which it sends: "{path}: {error}" for an open, "{path} ({name}): {error}"
// for a read ("failed to fill whole buffer" for a file that ends early).
void read_chunks(std::vector<ReadRequest> reads, std::vector<ReadChunk> chunks, std::vector<uint8_t*> staging,
                 Receiver<uint64_t> free, Sender<ReaderMessage> filled);

// ---- ordered workers ---------------------------------------------------------------------------

// The record one scoped run of ordered workers shares.
template <class T>
struct OrderedRun {
  using Slot = std::optional<Result<T, std::string>>;
  std::atomic<uint64_t> next{0};
  uint64_t total = 0;
  uint64_t window = 2;
  std::function<Result<T, std::string>(uint64_t)> job;
  std::atomic<bool> panicked{false};  // a job ended by an exception

  std::mutex mutex;  // guards slots, consumed and stop
  std::condition_variable changed;
  std::vector<Slot> slots;
  uint64_t consumed = 0;
  bool stop = false;

  OrderedRun(uint64_t jobs, uint64_t window_size, std::function<Result<T, std::string>(uint64_t)> fn)
      : total(jobs), window(window_size), job(std::move(fn)), slots(jobs) {}

  // The consumer's side: waits for result `i` (the next one), takes it and moves on.
  Result<T, std::string> take(uint64_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return slots[i].has_value(); });
    Result<T, std::string> r = std::move(*slots[i]);
    slots[i].reset();
    consumed = i + 1;
    if (!r) stop = true;
    changed.notify_all();
    return r;
  }
  void set_stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
  }
};

// The body of each worker: takes job indexes in turn, starts one only while it lies less than
// `window` ahead of the consumer and stop is not set, and stores its result in its slot. A job
// that throws stores the text of a scoped thread that panicked, so the consumer never waits for
// it, and marks the run.
template <class T>
void ordered_worker(OrderedRun<T>& run) {
  for (uint64_t i = run.next.fetch_add(1); i < run.total; i = run.next.fetch_add(1)) {
    {
      std::unique_lock<std::mutex> lock(run.mutex);
      run.changed.wait(lock, [&] { return i < run.consumed + run.window || run.stop; });
      if (run.stop) return;
    }
    std::optional<Result<T, std::string>> result;
    try {
      result.emplace(run.job(i));
    } catch (...) {
      run.panicked = true;
      result.emplace(err(std::string(kScopedThreadPanicked)));
    }
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.slots[i] = std::move(result);
    }
    run.changed.notify_all();
  }
}

// Runs `jobs` jobs on max(threads, 1) workers with a window of twice that, handing each result in
// job order to `consume`; the first failure (a job's or consume's) stops the run and is returned
// once every worker has ended, unless a job ended by an exception, whose text comes first. Results
// made ahead of a failure are dropped with the run.
template <class T>
std::optional<std::string> run_ordered(uint64_t jobs, uint64_t threads,
                                       std::function<Result<T, std::string>(uint64_t)> job,
                                       const std::function<std::optional<std::string>(uint64_t, T&)>& consume) {
  const uint64_t t = threads == 0 ? 1 : threads;
  OrderedRun<T> run(jobs, 2 * t, std::move(job));
  std::optional<std::string> failure;
  {
    ThreadGroup workers;
    for (uint64_t w = 0; w < t && w < jobs; ++w) workers.spawn([&run] { ordered_worker(run); });
    for (uint64_t i = 0; i < jobs; ++i) {
      auto r = run.take(i);
      if (!r) {
        failure = std::move(r.error());
        break;
      }
      if (auto e = consume(i, *r)) {
        failure = std::move(e);
        run.set_stop();
        break;
      }
    }
    run.set_stop();
    workers.join();
  }
  if (run.panicked) return std::string(kScopedThreadPanicked);
  return failure;
}

// The loaders' thread count: the available parallelism at most 16, or 8 when it is unknown.
uint64_t loader_threads();

// ---- disk pool ---------------------------------------------------------------------------------

struct DiskPool {
  std::mutex mutex;  // guards the sender, `started` and `gone`
  std::optional<Sender<std::function<void()>>> jobs;
  uint64_t started = 0;
  bool gone = false;  // the readers can take no more jobs
};

// The process-wide pool, started by its first user; its threads run until the process exits.
DiskPool& disk_pool();

// Runs every job on the pool and waits for all of them; on the calling thread instead when the
// pool has no thread.
void run_on_disk_pool(std::vector<std::function<void()>> jobs);

// Sends the jobs to the pool without waiting for them, in order, or runs them on the calling thread
// when the pool has no thread. `sent` counts the jobs handed over (or run); `gone` is set when the
// readers could take no more, in which case the jobs after `sent` were not sent.
struct DiskSend {
  size_t sent = 0;
  bool gone = false;
};
DiskSend send_to_disk_pool(std::vector<std::function<void()>> jobs);

}  // namespace pelk
