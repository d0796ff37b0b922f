#include "sim/grid.h"

#include "sim/config.h"

#include <sys/mman.h>

#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if PELK_SIM_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace simgpu {
namespace {

// ---- registry -------------------------------------------------------------------------------

struct Registry {
  std::mutex mutex;
  std::map<std::string, const KernelInfo*> kernels;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives kernel libraries unloaded at exit
  return *r;
}

// ---- fiber stacks ---------------------------------------------------------------------------

size_t fiber_stack_bytes() {
  static size_t bytes = [] {
    const char* v = std::getenv("SIMGPU_FIBER_STACK");
    size_t b = v ? std::strtoull(v, nullptr, 10) : 0;
    return b >= 16384 ? b : size_t(128) << 10;
  }();
  return bytes;
}

// A stack owned by the worker thread; the bottom page is a guard so an overflow faults at once.
struct Stack {
  void* base = nullptr;
  size_t bytes = 0;
  Stack() = default;
  explicit Stack(size_t b) : bytes(b) {
    base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                -1, 0);
    if (base == MAP_FAILED) {
      std::fprintf(stderr, "simgpu: no memory for the stack of a block's thread (%zu bytes)\n", bytes);
      std::abort();
    }
    mprotect(base, 4096, PROT_NONE);
  }
  Stack(Stack&& o) noexcept : base(o.base), bytes(o.bytes) { o.base = nullptr; }
  Stack& operator=(Stack&&) = delete;
  ~Stack() {
    if (base) munmap(base, bytes);
  }
};

// The stacks stay with the worker; a fiber only borrows one.
struct BorrowedStack {
  ctx::stack_context allocate() { std::abort(); }
  void deallocate(ctx::stack_context&) noexcept {}
};

// ---- one block in flight --------------------------------------------------------------------

struct Barrier {
  unsigned expected = 0;
  unsigned arrived = 0;
  unsigned generation = 0;
};

struct BlockRun {
  const KernelInfo* kernel = nullptr;
  void** args = nullptr;
  Block block{};
  unsigned threads = 0;
  unsigned live = 0;
  uint64_t progress = 0;
  Barrier block_barrier;
  std::vector<Barrier> warp_barrier;
  std::vector<unsigned> warp_live;
  std::vector<uint64_t> slots;  // 32 per warp
  uint64_t totals[4] = {};       // block totals, by barrier generation (two generations a total)
  std::vector<Lane> lanes;
  std::vector<ctx::fiber> fibers;
};

struct Worker {
  std::vector<Stack> stacks;
  std::vector<unsigned char> shared;
  ctx::fiber scheduler;
  BlockRun run;
  Lane* lane = nullptr;
};
thread_local Worker* tls_worker = nullptr;  // the fast path; owned below

Worker& worker() {
  if (!tls_worker) {
    // Made on the thread's first block and freed, stacks and all, when the thread ends.
    static thread_local std::unique_ptr<Worker> owner;
    owner = std::make_unique<Worker>();
    tls_worker = owner.get();
  }
  return *tls_worker;
}

// Under the address sanitizer every switch between stacks is announced to it.
#if PELK_SIM_ASAN_FIBERS
struct SwitchNote {
  void* fake = nullptr;
  const void* bottom = nullptr;
  size_t size = 0;
};
thread_local SwitchNote tls_scheduler_stack;  // what the fibers switch back to
void before_switch(void** fake, const void* bottom, size_t size) { __sanitizer_start_switch_fiber(fake, bottom, size); }
void after_switch(void* fake, const void** bottom, size_t* size) { __sanitizer_finish_switch_fiber(fake, bottom, size); }
#endif

void yield_to_scheduler(Worker& w) {
#if PELK_SIM_ASAN_FIBERS
  void* fake = nullptr;
  before_switch(&fake, tls_scheduler_stack.bottom, tls_scheduler_stack.size);
#endif
  w.scheduler = std::move(w.scheduler).resume();
#if PELK_SIM_ASAN_FIBERS
  after_switch(fake, nullptr, nullptr);
#endif
}

void complete(BlockRun& r, Barrier& b) {
  b.arrived = 0;
  ++b.generation;
  ++r.progress;
}

void wait_at(Worker& w, Barrier& b) {
  BlockRun& r = w.run;
  unsigned gen = b.generation;
  ++r.progress;
  if (++b.arrived >= b.expected) {
    complete(r, b);
    return;
  }
  Lane* me = w.lane;
  while (b.generation == gen) yield_to_scheduler(w);
  w.lane = me;
}

void thread_exit(BlockRun& r, unsigned linear) {
  unsigned warp = linear / 32;
  --r.live;
  ++r.progress;
  r.warp_live[warp] &= ~(1u << (linear % 32));
  for (Barrier* b : {&r.block_barrier, &r.warp_barrier[warp]}) {
    --b->expected;
    if (b->arrived > 0 && b->arrived >= b->expected) complete(r, *b);
  }
}

// Runs one block on this OS thread. Returns false on a deadlock.
bool run_block(const KernelInfo& kernel, const GridShape& shape, void** args, uint64_t index, std::string* why) {
  Worker& w = worker();
  BlockRun& r = w.run;
  const dim3& g = shape.grid;
  const dim3& b = shape.block;
  unsigned n = b.x * b.y * b.z;
  unsigned warps = (n + 31) / 32;
  r.kernel = &kernel;
  r.args = args;
  r.block.block_idx = {unsigned(index % g.x), unsigned(index / g.x % g.y), unsigned(index / (uint64_t(g.x) * g.y))};
  r.block.block_dim = b;
  r.block.grid_dim = g;
  if (w.shared.size() < shape.dynamic_shared) w.shared.resize(shape.dynamic_shared);
  r.block.dynamic_shared = w.shared.data();
  r.threads = n;
  r.live = n;
  r.progress = 0;
  r.block_barrier = {n, 0, 0};
  std::fill(std::begin(r.totals), std::end(r.totals), 0);
  r.warp_barrier.assign(warps, Barrier{});
  r.warp_live.assign(warps, 0);
  for (unsigned i = 0; i < warps; ++i) {
    unsigned count = std::min(32u, n - i * 32);
    r.warp_barrier[i].expected = count;
    r.warp_live[i] = count == 32 ? 0xffffffffu : (1u << count) - 1;
  }
  r.slots.assign(size_t(warps) * 32, 0);
  r.lanes.resize(n);
  r.fibers.clear();
  r.fibers.reserve(n);
  while (w.stacks.size() < n) w.stacks.emplace_back(fiber_stack_bytes());
  for (unsigned i = 0; i < n; ++i) {
    r.lanes[i].thread_idx = {i % b.x, i / b.x % b.y, i / (b.x * b.y)};
    r.lanes[i].linear = i;
    Stack& s = w.stacks[i];
    // The stacks lie a power of two apart, so their tops would share the caches' sets and evict
    // each other at every switch: each thread's top is moved down by a different number of lines.
    const size_t color = (i % 61) * 64;
    ctx::stack_context sc;
    sc.size = s.bytes - 4096 - color;
    sc.sp = static_cast<char*>(s.base) + s.bytes - color;
    r.fibers.emplace_back(std::allocator_arg, ctx::preallocated(sc.sp, sc.size, sc), BorrowedStack{},
                          [&w, i](ctx::fiber&& sched) {
#if PELK_SIM_ASAN_FIBERS
                            after_switch(nullptr, &tls_scheduler_stack.bottom, &tls_scheduler_stack.size);
#endif
                            w.scheduler = std::move(sched);
                            w.run.kernel->invoke(w.run.kernel->fn, w.run.args);
                            thread_exit(w.run, i);
#if PELK_SIM_ASAN_FIBERS
                            before_switch(nullptr, tls_scheduler_stack.bottom, tls_scheduler_stack.size);
#endif
                            return std::move(w.scheduler);
                          });
  }
  while (r.live > 0) {
    uint64_t before = r.progress;
    for (unsigned i = 0; i < n; ++i) {
      if (!r.fibers[i]) continue;
      w.lane = &r.lanes[i];
#if PELK_SIM_ASAN_FIBERS
      void* fake = nullptr;
      before_switch(&fake, w.stacks[i].base, w.stacks[i].bytes);
#endif
      r.fibers[i] = std::move(r.fibers[i]).resume();
#if PELK_SIM_ASAN_FIBERS
      after_switch(fake, nullptr, nullptr);
#endif
    }
    if (r.live > 0 && r.progress == before) {
      if (why) {
        *why = "the threads of block " + std::to_string(index) + " of " + kernel.name +
               " wait for each other at different barriers";
      }
      r.fibers.clear();  // unwinds the waiting threads
      w.lane = nullptr;
      return false;
    }
  }
  r.fibers.clear();
  w.lane = nullptr;
  return true;
}

// ---- block pool -----------------------------------------------------------------------------

struct GridJob {
  std::function<bool(uint64_t)> run;
  uint64_t total = 0;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> finished{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable done;

  // Claims and runs blocks until none is left.
  void work() {
    for (;;) {
      uint64_t i = next.fetch_add(1);
      if (i >= total) return;
      if (!failed.load(std::memory_order_relaxed) && !run(i)) failed = true;
      if (finished.fetch_add(1) + 1 == total) {
        std::lock_guard<std::mutex> lock(mutex);
        done.notify_all();
      }
    }
  }
};

class Pool {
 public:
  explicit Pool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t helpers() const { return threads_.size(); }
  void post(std::shared_ptr<GridJob> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      std::shared_ptr<GridJob> job = jobs_.front();
      if (job->next.load() >= job->total) {
        jobs_.pop_front();
        continue;
      }
      lock.unlock();
      job->work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<GridJob>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

Pool& pool() {
  static Pool* p = new Pool(pool_threads() - 1);  // never joined: helpers may still sleep at exit
  return *p;
}

}  // namespace

unsigned pool_threads() {
  static unsigned n = [] {
    const char* v = std::getenv("SIMGPU_THREADS");
    unsigned t = v ? unsigned(std::strtoul(v, nullptr, 10)) : 0;
    if (t == 0) t = std::min(8u, usable_cpus());
    return t;
  }();
  return n;
}

bool run_grid(const KernelInfo& kernel, const GridShape& shape, void** args, std::string* why) {
  uint64_t total = uint64_t(shape.grid.x) * shape.grid.y * shape.grid.z;
  std::mutex why_mutex;
  auto job = std::make_shared<GridJob>();
  job->total = total;
  job->run = [&](uint64_t i) {
    std::string reason;
    if (run_block(kernel, shape, args, i, &reason)) return true;
    std::lock_guard<std::mutex> lock(why_mutex);
    if (why && why->empty()) *why = reason;
    return false;
  };
  if (total > 1 && pool().helpers() > 0) pool().post(job);
  job->work();
  std::unique_lock<std::mutex> lock(job->mutex);
  job->done.wait(lock, [&] { return job->finished.load() == total; });
  return !job->failed;
}

const KernelInfo* find_kernel(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.kernels.find(name);
  return it == r.kernels.end() ? nullptr : it->second;
}

}  // namespace simgpu

using simgpu::worker;

extern "C" {

__attribute__((visibility("default"))) void simgpu_register_kernel(const simgpu::KernelInfo* info) {
  simgpu::Registry& r = simgpu::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Names are global across the kernel libraries, as within one image: the first one stays.
  auto [it, added] = r.kernels.emplace(info->name, info);
  if (!added && it->second->fn != info->fn)
    std::fprintf(stderr, "simgpu: two kernel libraries register %s; the first one is used\n", info->name);
}

__attribute__((visibility("default"))) simgpu::Lane* simgpu_lane() { return worker().lane; }

__attribute__((visibility("default"))) simgpu::Block* simgpu_block() { return &worker().run.block; }

__attribute__((visibility("default"))) void simgpu_sync_block() {
  simgpu::Worker& w = worker();
  simgpu::wait_at(w, w.run.block_barrier);
}

__attribute__((visibility("default"))) uint64_t simgpu_block_total(uint64_t value) {
  simgpu::Worker& w = worker();
  simgpu::BlockRun& r = w.run;
  unsigned g = r.block_barrier.generation;
  // Only this total's slot is in use: every thread read the last one before its second barrier.
  for (unsigned other = 1; other < 4; ++other) r.totals[(g + other) & 3] = 0;
  r.totals[g & 3] += value;
  simgpu::wait_at(w, r.block_barrier);
  uint64_t total = r.totals[g & 3];
  simgpu::wait_at(w, r.block_barrier);
  return total;
}

__attribute__((visibility("default"))) void simgpu_sync_warp() {
  simgpu::Worker& w = worker();
  simgpu::wait_at(w, w.run.warp_barrier[w.lane->linear / 32]);
}

__attribute__((visibility("default"))) uint64_t simgpu_warp_exchange(uint64_t bits, unsigned src, uint64_t* all,
                                                                     unsigned* live) {
  simgpu::Worker& w = worker();
  simgpu::BlockRun& r = w.run;
  unsigned warp = w.lane->linear / 32;
  uint64_t* slots = &r.slots[size_t(warp) * 32];
  slots[w.lane->linear % 32] = bits;
  simgpu::wait_at(w, r.warp_barrier[warp]);
  unsigned mask = r.warp_live[warp];
  uint64_t got = src < 32 && (mask >> src & 1u) ? slots[src] : bits;
  if (all) std::memcpy(all, slots, 32 * sizeof(uint64_t));
  if (live) *live = mask;
  simgpu::wait_at(w, r.warp_barrier[warp]);
  return got;
}
}
