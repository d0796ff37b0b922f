// The ordered work queue of packing and of verification: workers take jobs under a
// budget of estimated bytes in flight, results are collected strictly in job order.
//
// The job the collector waits for next is always taken, whatever the budget, so the
// run cannot stall; large jobs start as early as the budget allows; the rest go in
// job order. One mutex guards the queue and one condition variable serves workers
// and collector alike, so every change wakes all waiters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace pelk {

template <class R>
struct PackQueue {
  explicit PackQueue(size_t jobs) : taken(jobs, false) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> taken;
  size_t cursor = 0;       // first job not known to be taken; only moves forward
  size_t wanted = 0;       // the job whose result the collector asks for next
  uint64_t in_flight = 0;  // estimates of jobs taken and not yet collected
  std::map<size_t, R> results;
  bool stop = false;
};

// What the workers read and never change.
struct QueueInputs {
  std::span<const uint64_t> estimates;
  const std::vector<bool>* large = nullptr;
  uint64_t budget = 0;
};

// A worker's loop: runs `run(index)` on each job it takes until every job is taken or
// the queue is stopped. An exception escaping a job becomes `panicked()` as its result;
// an allocation failure ends the process.
template <class R, class Run, class Panic>
void queue_worker(PackQueue<R>& q, const QueueInputs& in, Run&& run, Panic&& panicked) {
  const size_t n = q.taken.size();
  for (;;) {
    size_t chosen = n;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      for (;;) {
        if (q.stop) return;
        while (q.cursor < n && q.taken[q.cursor]) ++q.cursor;
        if (q.cursor >= n) return;
        auto fits = [&](size_t i) { return q.in_flight + in.estimates[i] <= in.budget; };
        if (q.wanted < n && !q.taken[q.wanted]) {
          chosen = q.wanted;
        } else {
          for (size_t i = 0; i < n && chosen == n; ++i)
            if ((*in.large)[i] && !q.taken[i] && fits(i)) chosen = i;
          if (chosen == n && fits(q.cursor)) chosen = q.cursor;
        }
        if (chosen < n) break;
        q.changed.wait(lock);
      }
      q.taken[chosen] = true;
      q.in_flight += in.estimates[chosen];
    }
    std::optional<R> result;
    try {
      result.emplace(run(chosen));
    } catch (const std::bad_alloc&) {
      std::terminate();  // allocation failure ends the process, as everywhere
    } catch (...) {
      result.emplace(panicked());
    }
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      q.results.insert_or_assign(chosen, std::move(*result));
    }
    q.changed.notify_all();
  }
}

// The collector's step for job i: waits for its result and takes it out, moves `wanted`
// on and releases the job's estimate.
template <class R>
R collect_result(PackQueue<R>& q, const QueueInputs& in, size_t i) {
  std::unique_lock<std::mutex> lock(q.mutex);
  q.changed.wait(lock, [&] { return q.results.count(i) != 0; });
  auto node = q.results.extract(i);
  const size_t n = q.taken.size();
  q.wanted = i + 1 < n ? i + 1 : n - 1;
  q.in_flight -= in.estimates[i];
  lock.unlock();
  q.changed.notify_all();
  return std::move(node.mapped());
}

template <class R>
void stop_queue(PackQueue<R>& q) {
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.stop = true;
  }
  q.changed.notify_all();
}

}  // namespace pelk
