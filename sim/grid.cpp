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
  // A warp exchange's values: two sets of 32 per warp, by the warp barrier's generation, each
  // with the lanes that wrote it in that generation.
  std::vector<uint64_t> slots;
  std::vector<unsigned> set_lanes;
  std::vector<unsigned> set_generation;
  uint64_t totals[4] = {};       // block totals, by barrier generation (two generations a total)
  std::vector<Lane> lanes;
  std::vector<ctx::fiber> fibers;
};

constexpr unsigned kScheduler = ~0u;  // in place of a thread's index: the block's scheduler

struct Worker {
  std::vector<Stack> stacks;
  std::vector<unsigned char> shared;
  ctx::fiber scheduler;
  BlockRun run;
  Lane* lane = nullptr;
  unsigned from = kScheduler;  // who switched last: its continuation goes back in its place
};
// The kernels reach it at nearly every step (their thread and block, each barrier). A library
// loaded at run time otherwise pays a call into the dynamic linker for each thread-local lookup;
// this one pointer takes a place in the static block, as the driver's own thread state does.
__attribute__((tls_model("initial-exec"))) thread_local Worker* tls_worker = nullptr;  // owned below

// Made on the thread's first block and freed, stacks and all, when the thread ends.
__attribute__((noinline)) Worker& first_worker() {
  static thread_local std::unique_ptr<Worker> owner;
  owner = std::make_unique<Worker>();
  tls_worker = owner.get();
  return *tls_worker;
}

inline Worker& worker() {
  Worker* w = tls_worker;
  return w ? *w : first_worker();
}

ctx::fiber& place_of(Worker& w, unsigned who) { return who == kScheduler ? w.scheduler : w.run.fibers[who]; }

// Under the address sanitizer every switch between stacks is announced to it.
#if PELK_SIM_ASAN_FIBERS
struct SwitchNote {
  void* fake = nullptr;
  const void* bottom = nullptr;
  size_t size = 0;
};
thread_local SwitchNote tls_scheduler_stack;  // the OS thread's own stack, where the scheduler runs
void before_switch(Worker& w, void** fake, unsigned to) {
  if (to == kScheduler)
    __sanitizer_start_switch_fiber(fake, tls_scheduler_stack.bottom, tls_scheduler_stack.size);
  else
    __sanitizer_start_switch_fiber(fake, w.stacks[to].base, w.stacks[to].bytes);
}
void after_switch(void* fake) { __sanitizer_finish_switch_fiber(fake, nullptr, nullptr); }
#else
void before_switch(Worker&, void**, unsigned) {}
void after_switch(void*) {}
#endif

// The first thread from `i` on that has not ended, or the scheduler when none is left.
unsigned runnable_from(const BlockRun& r, unsigned i) {
  for (; i < r.threads; ++i)
    if (r.fibers[i]) return i;
  return kScheduler;
}

// A thread that waits hands the OS thread straight to the next one of the round; the last goes
// back to the scheduler. Through the scheduler every time, a barrier cost each thread two switches.
void pass_on(Worker& w, unsigned me) {
  unsigned to = runnable_from(w.run, me + 1);
  w.from = me;
  void* fake = nullptr;
  before_switch(w, &fake, to);
  ctx::fiber back = std::move(place_of(w, to)).resume();
  after_switch(fake);
  place_of(w, w.from) = std::move(back);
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
  while (b.generation == gen) pass_on(w, me->linear);
  w.lane = me;
}

void thread_exit(BlockRun& r, unsigned linear) {
  unsigned warp = linear / 32;
  --r.live;
  ++r.progress;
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
  for (unsigned i = 0; i < warps; ++i) {
    unsigned count = std::min(32u, n - i * 32);
    r.warp_barrier[i].expected = count;
  }
  r.slots.assign(size_t(warps) * 64, 0);
  r.set_lanes.assign(size_t(warps) * 2, 0);
  r.set_generation.assign(size_t(warps) * 2, ~0u);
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
                          [&w, i](ctx::fiber&& back) {
#if PELK_SIM_ASAN_FIBERS
                            SwitchNote came;
                            __sanitizer_finish_switch_fiber(nullptr, &came.bottom, &came.size);
                            if (w.from == kScheduler) tls_scheduler_stack = came;
#endif
                            place_of(w, w.from) = std::move(back);
                            w.lane = &w.run.lanes[i];
                            w.run.kernel->invoke(w.run.kernel->fn, w.run.args);
                            thread_exit(w.run, i);
                            unsigned to = runnable_from(w.run, i + 1);
                            w.from = i;  // its place takes the ended fiber: none
                            before_switch(w, nullptr, to);
                            return std::move(place_of(w, to));
                          });
  }
  while (r.live > 0) {
    uint64_t before = r.progress;
    // One round: the threads pass the OS thread on in their order, and the last one back here.
    unsigned first = runnable_from(r, 0);
    w.from = kScheduler;
    w.lane = &r.lanes[first];
    void* fake = nullptr;
    before_switch(w, &fake, first);
    ctx::fiber back = std::move(r.fibers[first]).resume();
    after_switch(fake);
    r.fibers[w.from] = std::move(back);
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
  // Two sets of slots, by the barrier's generation: a lane may write its next value while another
  // still reads this one, and so one barrier serves an exchange. A lane writes a set again only
  // once the barrier after this one is passed, that is once every lane has read it.
  simgpu::Barrier& barrier = r.warp_barrier[warp];
  size_t set = size_t(warp) * 2 + (barrier.generation & 1);
  if (r.set_generation[set] != barrier.generation) {
    r.set_generation[set] = barrier.generation;
    r.set_lanes[set] = 0;
  }
  unsigned lane = w.lane->linear % 32;
  r.set_lanes[set] |= 1u << lane;
  uint64_t* slots = &r.slots[set * 32];
  slots[lane] = bits;
  simgpu::wait_at(w, barrier);
  // The lanes that took part: one that ended since the barrier still gave its value.
  unsigned mask = r.set_lanes[set];
  uint64_t got = src < 32 && (mask >> src & 1u) ? slots[src] : bits;
  if (all) std::memcpy(all, slots, 32 * sizeof(uint64_t));
  if (live) *live = mask;
  return got;
}
}
