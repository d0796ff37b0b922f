// The host worker pool: long-lived threads per (thread count, pin), one shared claim counter per
// batch, a short spin before sleeping, and CPU binding of the caller and the workers when pinned.
#include "cpu/cpu_experts.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "base/threads.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

// Runs numbered work items on threads that stay alive between calls. run_on_host_pool finds or
// makes the pool for its thread count and pin, publishes a job under the state's lock and then
// works on the items beside the workers. Threads draw indices from the job's counter until it
// passes the count, and whichever finishes the last item wakes the caller. Workers and caller both
// spin for a shared budget before they sleep on a condition variable.
constexpr size_t kMaskBytes = 128;  // 1024 CPUs
constexpr uint64_t kPinnedSpinUs = 2000;

std::atomic<uint64_t> spin_budget{kSpinUnset};

// The budget, set to `fallback` first when it is still unset.
uint64_t spin_budget_or(uint64_t fallback) {
  uint64_t unset = kSpinUnset;
  // Only the first fallback to arrive takes effect, for every pool in the process; after that the
  // exchange finds a value and changes nothing.
  spin_budget.compare_exchange_strong(unset, fallback);
  return spin_budget.load();
}

struct PoolJob {
  uint64_t count = 0;
  // Runs past count, since each thread draws one index too many before it stops.
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  // A late worker may hold the job after the batch has ended, but it then draws an index at or
  // above count and never follows this pointer.
  const std::function<void(uint64_t)>* item = nullptr;  // borrowed for the batch
};

struct PoolState {
  std::mutex lock;
  uint64_t generation = 0;
  std::shared_ptr<PoolJob> job;
  // Mirrors generation so that spinning workers can watch for a new batch without taking the lock.
  std::atomic<uint64_t> published{0};
  std::condition_variable work_wake;
  std::condition_variable done_wake;
};

struct HostPool {
  std::shared_ptr<PoolState> state;
  std::mutex call_lock;  // one batch at a time
  bool pin = false;
};

struct PoolEntry {
  uint64_t threads;
  bool pin;
  std::shared_ptr<HostPool> pool;
};

std::mutex registry_lock;
// Pools live as long as the process and their detached workers outlive static destruction at
// exit, so the process-wide lists are never destroyed.
std::vector<PoolEntry>& pool_registry() {
  static auto* registry = new std::vector<PoolEntry>;
  return *registry;
}

// Spins until done() or the budget has passed; the clock is read once per 64 pauses.
template <class Done>
void spin_for(uint64_t budget_us, Done done) {
  if (budget_us == 0) return;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; i += 4) {
      for (int k = 0; k < 4; ++k) {
        if (done()) return;
        _mm_pause();
      }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= 0 && uint64_t(elapsed.count()) >= budget_us) return;
  }
}

void run_job_items(PoolState& state, PoolJob& job) {
  for (uint64_t index = job.next.fetch_add(1); index < job.count; index = job.next.fetch_add(1)) {
    // A failed item still counts as done and the others still run; otherwise done would never
    // reach count and the caller would wait for ever.
    if (!run_catching([&] { (*job.item)(index); })) job.failed.store(true);
    if (job.done.fetch_add(1) + 1 == job.count) {
      {
        // under the lock, so that a caller between its test and its sleep cannot miss the wake
        std::lock_guard<std::mutex> hold(state.lock);
      }
      state.done_wake.notify_all();
    }
  }
}

[[noreturn]] void pool_worker_main(std::shared_ptr<PoolState> state, uint64_t worker, bool pin) {
  uint64_t fallback = 0;
  if (pin) {
    fallback = kPinnedSpinUs;
    const auto& cpus = host_cpus();
    // Position 0 is left to the caller. With 4 CPUs, workers 0 to 4 take positions 1, 2, 3, 1, 2.
    if (cpus.size() >= 2) pin_to_cpu(cpus[1 + worker % (cpus.size() - 1)]);
  }
  // Equals the generation of a fresh state, so a worker that starts after the first batch was
  // published still sees it as new.
  uint64_t last = 0;
  for (;;) {
    spin_for(spin_budget_or(fallback), [&] { return state->published.load() != last; });
    std::shared_ptr<PoolJob> job;
    {
      std::unique_lock<std::mutex> hold(state->lock);
      // Testing the generation means a notification sent before the sleep is not lost. A worker
      // that missed batches goes straight to the newest.
      state->work_wake.wait(hold, [&] { return state->generation != last; });
      last = state->generation;
      job = state->job;
    }
    // The job is null when the caller has already finished the batch and cleared it.
    if (job) run_job_items(*state, *job);
  }
}

std::shared_ptr<HostPool> find_or_make_pool(uint64_t threads, bool pin) {
  std::lock_guard<std::mutex> hold(registry_lock);
  for (const PoolEntry& e : pool_registry())
    if (e.threads == threads && e.pin == pin) return e.pool;
  auto pool = std::make_shared<HostPool>();
  pool->state = std::make_shared<PoolState>();
  pool->pin = pin;
  // Starts one worker fewer than threads, because the caller works on the batch too.
  for (uint64_t k = 0; k + 1 < threads; ++k) {
    try {
      std::thread(pool_worker_main, pool->state, k, pin).detach();
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
  }
  pool_registry().push_back({threads, pin, pool});
  return pool;
}

// The calling thread's affinity for the length of one batch, restored on every way out.
class SavedAffinity {
 public:
  SavedAffinity() { saved_ = pthread_getaffinity_np(pthread_self(), kMaskBytes, mask()) == 0; }
  ~SavedAffinity() {
    // Skipped when the old mask could not be read, as the bytes would then be no mask to restore.
    if (saved_) pthread_setaffinity_np(pthread_self(), kMaskBytes, mask());
  }
  SavedAffinity(const SavedAffinity&) = delete;
  SavedAffinity& operator=(const SavedAffinity&) = delete;

 private:
  cpu_set_t* mask() { return reinterpret_cast<cpu_set_t*>(bytes_); }
  alignas(8) unsigned char bytes_[kMaskBytes] = {};
  bool saved_ = false;
};

}  // namespace

const std::vector<uint32_t>& host_cpus() {
  static const auto* cpus = [] {
    auto* list = new std::vector<uint32_t>;  // never destroyed: workers read it until the process ends
    alignas(8) unsigned char bytes[kMaskBytes] = {};
    // An unreadable mask leaves the list empty, and the pool binds threads only when at least two
    // CPUs are listed.
    if (pthread_getaffinity_np(pthread_self(), kMaskBytes, reinterpret_cast<cpu_set_t*>(bytes)) != 0) return list;
    for (uint32_t cpu = 0; cpu < kMaskBytes * 8; ++cpu)
      if ((bytes[cpu / 8] >> (cpu % 8)) & 1) list->push_back(cpu);
    return list;
  }();
  return *cpus;
}

void pin_to_cpu(uint32_t cpu) {
  if (cpu >= kMaskBytes * 8) fatal("CPU " + std::to_string(cpu) + " is outside the 1024-CPU affinity mask");
  alignas(8) unsigned char bytes[kMaskBytes] = {};
  // CPU 10 is bit 2 of byte 1.
  bytes[cpu / 8] = uint8_t(1u << (cpu % 8));
  pthread_setaffinity_np(pthread_self(), kMaskBytes, reinterpret_cast<cpu_set_t*>(bytes));
}

uint64_t pool_spin_us() { return spin_budget.load(); }
void set_pool_spin_us(uint64_t micros) { spin_budget.store(micros); }

uint64_t host_pool_count() {
  std::lock_guard<std::mutex> hold(registry_lock);
  return pool_registry().size();
}

void run_on_host_pool(uint64_t threads, bool pin, uint64_t count, const std::function<void(uint64_t)>& item) {
  if (threads == 0) threads = std::max<uint64_t>(usable_cpus(), 1);
  // With one thread or at most one item the work runs here in index order, without pool or
  // pinning. A failure then leaves directly from the item, and later items do not run.
  if (std::min(count, threads) < 2) {
    for (uint64_t i = 0; i < count; ++i) item(i);
    return;
  }
  std::shared_ptr<HostPool> pool = find_or_make_pool(threads, pin);
  std::optional<SavedAffinity> saved;
  if (pin) {
    // The list comes from the affinity mask of whichever thread asks first and is kept, so it has
    // to be read before the caller is bound to one CPU.
    const auto& cpus = host_cpus();
    saved.emplace();
    if (cpus.size() >= 2) pin_to_cpu(cpus[0]);
  }
  bool failed = false;
  {
    // Held until the batch ends, so an item must not start a batch of two or more items on this
    // same pool: each would wait for the other.
    std::lock_guard<std::mutex> batch(pool->call_lock);
    auto job = std::make_shared<PoolJob>();
    job->count = count;
    job->item = &item;
    PoolState& state = *pool->state;
    {
      std::lock_guard<std::mutex> hold(state.lock);
      state.job = job;
      // Job and generation change under one lock, so a worker that sees the new number also gets
      // the new job.
      state.published.store(++state.generation);
    }
    state.work_wake.notify_all();
    run_job_items(state, *job);
    spin_for(spin_budget_or(pin ? kPinnedSpinUs : 0), [&] { return job->done.load() == count; });
    {
      std::unique_lock<std::mutex> hold(state.lock);
      state.done_wake.wait(hold, [&] { return job->done.load() == count; });
      state.job.reset();
      failed = job->failed.load();
    }
  }
  // Raised only after all items have finished and the pool is free for the next batch.
  if (failed) fatal(std::string(kWorkItemPanicked));
}

void Activations::copy_f32(uint64_t from, uint64_t n, float* out) const {
  // An empty bf16 view selects the f32 values. Neither branch checks the range, so the caller
  // keeps from + n within the data.
  if (bf16.empty()) {
    std::copy_n(f32.data() + from, n, out);
  } else {
    for (uint64_t i = 0; i < n; ++i) out[i] = bf16_to_f32(bf16[from + i]);
  }
}

Result<HbExpert, std::string> pair_hb_halves(const HbView& up, const HbView& down) {
  // The down is stored transposed, so both halves must agree in rows, columns and bits.
  if (!hb_sizes_fit(up) || !hb_sizes_fit(down) || up.rows != down.rows || up.cols != down.cols ||
      up.bits != down.bits) {
    auto n = [](uint64_t v) { return std::to_string(v); };
    return err("an expert's up is " + n(up.rows) + " x " + n(up.cols) + " at " + n(up.bits) +
               " bits and its transposed down " + n(down.rows) + " x " + n(down.cols) + " at " + n(down.bits) +
               " bits: valid matrices of the same shape are wanted");
  }
  return HbExpert{up, down};
}

}  // namespace pelk
