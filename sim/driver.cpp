// The simulated device behind the CUDA driver interface (built as libcuda.so.1).
//
// Device memory is host memory: a device address is a host address. Every stream runs its work in
// order on a worker thread of its own; kernels run their grid on the block pool (sim/grid.h). Graph
// capture records the work enqueued on a stream instead of running it; replay runs the record.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/config.h"
#include "sim/fatbin.h"
#include "sim/grid.h"

// Each exported entry follows one path: count the call and apply any injected failure, check
// initialisation and the thread's current context, validate arguments, then act at once or hand a
// closure to a stream. Handles are raw pointers to heap objects, and most entries look them up in
// the tables of the single Driver object, under its mutex, before using them. The driver mutex is
// released before a stream is drained or a task runs, because tasks may themselves call the
// driver. A failed kernel leaves a lasting error on its context, which later launches and
// synchronising calls return. Callers must run cuInit, retain a primary context and make it
// current before most other calls.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace simgpu {

// The numbers are those of CUDA's CUresult, because callers compare the returned integers with
// their own header's constants; renumbering would break them.
enum : int {
  kSuccess = 0,
  kInvalidValue = 1,
  kOutOfMemory = 2,
  kNotInitialized = 3,
  kNoDevice = 100,
  kInvalidDevice = 101,
  kInvalidImage = 200,
  kInvalidContext = 201,
  kNoBinaryForGpu = 209,
  kInvalidHandle = 400,
  kIllegalState = 401,
  kNotFound = 500,
  kNotReady = 600,
  kLaunchOutOfResources = 701,
  kHostMemoryAlreadyRegistered = 712,
  kHostMemoryNotRegistered = 713,
  kLaunchFailed = 719,
  kNotSupported = 801,
  kCaptureUnsupported = 900,
  kCaptureInvalidated = 901,
  kCapturedEvent = 907,
  kUnknown = 999,
};

// Returns null for a code outside the table, which cuGetErrorString reports as an invalid value. A
// new code therefore needs an entry both here and in the enum.
const char* error_text(int code) {
  switch (code) {
    case kSuccess: return "no error";
    case kInvalidValue: return "invalid argument";
    case kOutOfMemory: return "out of memory";
    case kNotInitialized: return "initialization error";
    case kNoDevice: return "no CUDA-capable device is detected";
    case kInvalidDevice: return "invalid device ordinal";
    case kInvalidImage: return "device kernel image is invalid";
    case kInvalidContext: return "invalid device context";
    case kNoBinaryForGpu: return "no kernel image is available for execution on the device";
    case kInvalidHandle: return "invalid resource handle";
    case kIllegalState: return "the operation cannot be performed in the present state";
    case kNotFound: return "named symbol not found";
    case kNotReady: return "device not ready";
    case kLaunchOutOfResources: return "too many resources requested for launch";
    case kHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case kHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case kLaunchFailed: return "unspecified launch failure";
    case kNotSupported: return "operation not supported";
    case kCaptureUnsupported: return "operation not permitted when stream is capturing";
    case kCaptureInvalidated: return "operation failed due to a previous error during capture";
    case kCapturedEvent: return "operation not permitted on an event last recorded in a capturing stream";
    case kUnknown: return "unknown error";
    default: return nullptr;
  }
}

// ---- objects behind the handles --------------------------------------------------------------

using Task = std::function<void()>;
struct Context;
struct Graph;

// A queue with one worker thread. The mutex guards queue, busy and stop, and the one condition
// variable serves both the worker waiting for work and the threads waiting in drain.
struct Stream {
  Context* context = nullptr;
  unsigned flags = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> queue;
  bool busy = false;
  bool stop = false;
  std::thread worker;
  // Capture state, touched only by the host threads that enqueue (under the driver lock).
  Graph* capture = nullptr;
  // Modes 0 to 2 are accepted by cuStreamBeginCapture; a mode 2 capture is the only kind that
  // survives a legacy synchronous call (see check_sync_allowed).
  int capture_mode = 0;
  // Set when a forbidden synchronising call was made during the capture. The capture goes on
  // recording, and cuStreamEndCapture then discards the graph.
  bool capture_invalid = false;

  void start() {
    worker = std::thread([this] { loop(); });
  }
  // The task runs with the mutex released, so other threads can push meanwhile and the task itself
  // may enqueue on this stream.
  void loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stop || !queue.empty(); });
      // The wait ends with an empty queue only when stop is set, so the worker leaves only after
      // all queued work has run.
      if (queue.empty()) return;
      Task task = std::move(queue.front());
      queue.pop_front();
      // Set before the mutex is released: the task has already left the queue, and without this
      // flag drain would see an empty queue and return while the task is still running.
      busy = true;
      lock.unlock();
      task();
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }
  void push(Task t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(t));
    }
    // Must wake all waiters, since drainers share this condition variable and a single wake-up
    // could reach one of them instead of the worker.
    changed.notify_all();
  }
  // Waits until the queue is empty and nothing is running, including work pushed by others during
  // the wait. Called from a task on the stream's own worker it would never return, as busy stays
  // true until that task ends.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return queue.empty() && !busy; });
  }
  // Lets the worker empty its queue, then joins it. The stream takes no more work afterwards,
  // because nothing is left to run it.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }
};

// One per device, created by cuInit and kept in the driver's list from then on. Retaining and
// releasing only change the count.
struct Context {
  int device = 0;
  int retained = 0;
  Stream null_stream;  // the legacy default stream
  // The first kernel failure sticks here as an error code, and nothing in the driver resets it. It
  // is atomic because stream workers write it while host threads read it.
  std::atomic<int> sticky{0};
};

// Completion is tracked by generation numbers rather than a flag, so an event can be recorded
// again while earlier records are pending. With two records enqueued, recorded is 2; a waiter that
// noted generation 1 is released when completed reaches 1, while a query reports not ready until
// it reaches 2.
struct Event {
  unsigned flags = 0;
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t recorded = 0;   // records enqueued
  uint64_t completed = 0;  // records done
  bool captured = false;   // last recorded inside a capture
  std::chrono::steady_clock::time_point at;

  // Completed only moves forward. Records on different streams may finish out of order, and if
  // generation 2 finishes before 1, the late 1 changes neither the count nor the timestamp.
  void complete(uint64_t g) {
    std::lock_guard<std::mutex> lock(mutex);
    if (g > completed) {
      completed = g;
      at = std::chrono::steady_clock::now();
    }
    changed.notify_all();
  }
  // Returns at once for generation 0, so waiting on an event that was never recorded does not
  // block.
  void wait_for(uint64_t g) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return completed >= g; });
  }
};

struct Graph {
  std::vector<Task> nodes;
};
// Holds its own copy of the graph's tasks, so destroying the graph leaves the executable usable.
// Copies of a task share whatever state the task holds by shared pointer.
struct GraphExec {
  std::vector<Task> nodes;
};

struct Function {
  const KernelInfo* kernel = nullptr;
  std::string name;
  // Starts at 49152 bytes, the standard per-block limit. A launch asking for more is refused until
  // cuFuncSetAttribute raises it.
  int max_dynamic_shared = 48 << 10;
  int device = 0;
};

struct Module {
  int device = 0;
  // Function names found in the loaded image. A lookup succeeds only for a name listed here that
  // also has a registered CPU kernel.
  std::set<std::string> names;
  // Created on first lookup and then reused, so repeated lookups of one name give the same handle
  // and keep the attributes set on it.
  std::map<std::string, std::unique_ptr<Function>> functions;
};

// ---- the driver's state ---------------------------------------------------------------------

struct Driver {
  // Guards the tables below and the capture state of the streams. It is not recursive, so helpers
  // that lock it, such as capturing, enqueue and device_range, must be called without it held.
  std::mutex mutex;
  bool initialized = false;
  std::vector<std::unique_ptr<Context>> contexts;  // primary contexts, one per device
  // Start address to requested size in bytes. The ordering by address lets device_range find the
  // allocation that contains an interior pointer.
  std::map<uintptr_t, size_t> device_memory;
  std::vector<uint64_t> device_bytes;              // live bytes per device
  std::map<uintptr_t, size_t> pinned;              // page-locked host memory (allocated or registered)
  std::set<uintptr_t> registered;                  // the registered subset of `pinned`
  std::set<Stream*> streams;
  // Raised while wait_for_queued_work holds raw stream pointers outside the mutex. cuStreamDestroy
  // waits for it to fall to 0 before deleting its stream.
  int stream_waiters = 0;               // threads waiting for streams' queued work
  std::condition_variable waits_done;   // a stream is deleted only when no thread waits on it
  std::map<Event*, std::shared_ptr<Event>> events;  // queued work holds its own share
  std::set<Graph*> graphs;
  std::set<GraphExec*> execs;
  std::set<Module*> modules;
  std::vector<InjectedFailure> failures;
  // Counts every entry, including calls that then fail validation, because the count is taken
  // before the arguments are checked.
  std::map<std::string, uint64_t> calls;
  std::vector<void*> kernel_libraries;
  // The shape of the last launch taken (run or captured), for tests of launchers.
  std::string last_launch;
  std::array<unsigned, 6> last_shape{};
};

Driver& driver() {
  static Driver* d = new Driver;  // lives to the end: stream threads may still be parked at exit
  return *d;
}

// Bound per thread by cuCtxSetCurrent. Stream workers start with null, so a host function must set
// a context before it calls an entry that needs one.
thread_local Context* tls_context = nullptr;

// Counts the call and returns an injected failure code, or 0.
int enter(const char* call) {
  // Strips a "_v2" suffix, so that "cuMemAlloc_v2" and "cuMemAlloc" share one counter and one
  // injection.
  Driver& d = driver();
  std::string name = call;
  if (name.size() > 3 && name.compare(name.size() - 3, 3, "_v2") == 0) name.resize(name.size() - 3);
  std::lock_guard<std::mutex> lock(d.mutex);
  ++d.calls[name];
  for (auto it = d.failures.begin(); it != d.failures.end(); ++it) {
    if (it->call != name) continue;
    // The stored number counts down on each matching call: an injection with nth 3 lets two calls
    // pass, fails the third and is then removed.
    if (--it->nth == 0) {
      // Code 0 selects a default: out of memory for the two allocation calls, unknown error for
      // everything else.
      int code = it->code ? it->code : (name == "cuMemAlloc" || name == "cuMemHostAlloc") ? kOutOfMemory : kUnknown;
      d.failures.erase(it);
      return code;
    }
  }
  return 0;
}

// Returns from the enclosing function on an injected failure, so it must come before any lock,
// allocation or state change that would need undoing. The do-while form makes it a single
// statement.
#define ENTER(name)                 \
  do {                              \
    if (int f_ = enter(#name)) return f_; \
  } while (0)

int need_init() { return driver().initialized ? 0 : kNotInitialized; }

#define NEED_INIT()                      \
  do {                                   \
    if (int e_ = need_init()) return e_; \
  } while (0)

// Entries that use tls_context need this check first, since resolve_stream and the code after it
// dereference the pointer without testing it.
#define NEED_CONTEXT()                            \
  do {                                            \
    if (int e_ = need_init()) return e_;          \
    if (!tls_context) return kInvalidContext;     \
  } while (0)

const DeviceConfig& device_config(int i) { return machine().devices.at(size_t(i)); }

// Largest dynamic shared memory a function may opt in to, by compute capability: 8.0 and 8.7 give
// 163 KiB, 9.x and 10.x give 227 KiB, and others give 99 KiB. Capability 8.6 becomes 86 and takes
// the last case.
int shared_optin_limit(int device) {
  const DeviceConfig& c = device_config(device);
  int cc = c.major * 10 + c.minor;
  if (cc == 80 || cc == 87) return 166912;
  if (c.major == 9 || c.major == 10) return 232448;
  return 101376;
}

// The stream a handle names: null is the current context's legacy stream.
Stream* resolve_stream(void* handle, int* error) {
  Driver& d = driver();
  if (!handle) return &tls_context->null_stream;
  std::lock_guard<std::mutex> lock(d.mutex);
  auto* s = static_cast<Stream*>(handle);
  if (!d.streams.count(s)) {
    *error = kInvalidHandle;
    return nullptr;
  }
  return s;
}

// Enqueues work on a stream, or appends it to the stream's capture.
void enqueue(Stream* s, Task t) {
  Driver& d = driver();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (s->capture) {
      s->capture->nodes.push_back(std::move(t));
      return;
    }
  }
  s->push(std::move(t));
}

bool capturing(Stream* s) {
  std::lock_guard<std::mutex> lock(driver().mutex);
  return s->capture != nullptr;
}

// A synchronising call made while streams capture: fails, and spoils the captures it breaks.
// `stream` names the stream being waited for (null for a context-wide or legacy call).
int check_sync_allowed(Stream* stream, bool legacy_call) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  int result = 0;
  for (Stream* s : d.streams) {
    if (!s->capture || s->context != tls_context) continue;
    bool breaks = s == stream || (!stream && !legacy_call) || (legacy_call && s->capture_mode != 2);
    // The loop carries on after the first hit, so that every capture the call breaks is marked and
    // not just the first one found.
    if (breaks) {
      s->capture_invalid = true;
      result = kCaptureUnsupported;
    }
  }
  return result;
}

// True only if the whole range lies in a single entry. The entry with the greatest start not above
// the pointer is the only candidate, because registration refuses ranges that overlap an existing
// entry.
bool is_pinned(const void* p, size_t n) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto a = reinterpret_cast<uintptr_t>(p);
  auto it = d.pinned.upper_bound(a);
  if (it == d.pinned.begin()) return false;
  --it;
  return a + n <= it->first + it->second;
}

// Device addresses must lie inside one live allocation (or mapped page-locked memory).
bool device_range(uint64_t p, size_t n) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // For an allocation at 1000 of 256 bytes, address 1100 with 156 bytes ends at 1256 and is
  // accepted, while 157 bytes is refused. A range spanning two adjacent allocations is refused as
  // well.
  for (auto* table : {&d.device_memory, &d.pinned}) {
    auto it = table->upper_bound(uintptr_t(p));
    if (it == table->begin()) continue;
    --it;
    if (p + n <= it->first + std::max<size_t>(it->second, 1)) return true;
  }
  return false;
}

// Called from the stream worker when a grid fails. The host learns of it through the sticky code
// on a later launch, copy or synchronisation, while the reason goes only to stderr.
void fail_context(Context* c, const std::string& why) {
  std::fprintf(stderr, "simgpu: %s\n", why.c_str());
  c->sticky = kLaunchFailed;
}

// Asks the dynamic loader which file contains this very function, which gives this library's own
// path wherever it was installed. Falls back to the working directory when the path is unknown or
// has no slash.
std::string own_directory() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&own_directory), &info) || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The CPU builds of the kernels live in shared libraries beside this one (kernels/*.so) and in
// the colon-separated list SIMGPU_KERNEL_LIBS; they register themselves when loaded.
void load_kernel_libraries() {
  std::vector<std::string> paths;
  std::string dir = own_directory() + "/kernels";
  if (DIR* dp = opendir(dir.c_str())) {
    while (dirent* e = readdir(dp)) {
      std::string n = e->d_name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) paths.push_back(dir + "/" + n);
    }
    closedir(dp);
  }
  // Directory order is unspecified, so sorting makes the load order repeatable. Paths from the
  // environment variable are appended afterwards and keep their given order.
  std::sort(paths.begin(), paths.end());
  if (const char* extra = std::getenv("SIMGPU_KERNEL_LIBS")) {
    std::string list = extra;
    size_t start = 0;
    // Empty pieces are skipped, so "a.so::b.so" yields two paths. The last piece sets start one
    // past the end of the list, which ends the loop.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) paths.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& p : paths) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a launch, and
    // RTLD_LOCAL keeps equal symbol names in different kernel libraries apart.
    void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "simgpu: kernel library %s: %s\n", p.c_str(), dlerror());
      // A library that fails to load is reported and skipped; its kernels are then missed only
      // when cuModuleGetFunction looks one up.
      continue;
    }
    driver().kernel_libraries.push_back(h);
  }
}

// Everything a queued launch needs after the call has returned. The args point into the params
// buffer, so a record must not be copied and params must not grow once args are filled; the launch
// closure shares one record by pointer.
struct LaunchRecord {
  const KernelInfo* kernel;
  GridShape shape;
  std::vector<unsigned char> params;
  std::vector<void*> args;
  std::string name;
};

}  // namespace simgpu

using namespace simgpu;

typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;

// ---- initialisation and devices --------------------------------------------------------------

SIM_EXPORT CUresult cuInit(unsigned flags) {
  ENTER(cuInit);
  Driver& d = driver();
  if (flags != 0) return kInvalidValue;
  const MachineConfig& m = machine();
  if (m.init_result) return m.init_result;
  if (m.devices.empty()) return kNoDevice;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.initialized) {
    d.failures = m.failures;
    d.device_bytes.assign(m.devices.size(), 0);
    for (size_t i = 0; i < m.devices.size(); ++i) {
      auto c = std::make_unique<Context>();
      c->device = int(i);
      // The position in this list equals the device ordinal, and other entries index it on that
      // basis.
      d.contexts.push_back(std::move(c));
    }
    // Runs with the driver mutex held, so code that executes while a kernel library loads must not
    // call an entry that takes this mutex, or it would deadlock.
    load_kernel_libraries();
    d.initialized = true;
  }
  return kSuccess;
}

// Packs the version as major times 1000 plus minor times 10, so 12.4 becomes 12040. It has no
// initialisation check and works before cuInit.
SIM_EXPORT CUresult cuDriverGetVersion(int* version) {
  ENTER(cuDriverGetVersion);
  if (!version) return kInvalidValue;
  *version = machine().cuda_major * 1000 + machine().cuda_minor * 10;
  return kSuccess;
}

SIM_EXPORT CUresult cuDeviceGet(CUdevice* dev, int ordinal) {
  ENTER(cuDeviceGet);
  NEED_INIT();
  if (!dev) return kInvalidValue;
  if (ordinal < 0 || size_t(ordinal) >= machine().devices.size()) return kInvalidDevice;
  *dev = ordinal;
  return kSuccess;
}

SIM_EXPORT CUresult cuDeviceGetCount(int* count) {
  ENTER(cuDeviceGetCount);
  NEED_INIT();
  if (!count) return kInvalidValue;
  *count = int(machine().devices.size());
  return kSuccess;
}

// Tests the sign first, because a negative ordinal cast to size_t would become a huge number.
static bool valid_device(CUdevice dev) { return dev >= 0 && size_t(dev) < machine().devices.size(); }

SIM_EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  ENTER(cuDeviceGetName);
  NEED_INIT();
  if (!valid_device(dev)) return kInvalidDevice;
  if (!name || len <= 0) return kInvalidValue;
  // A name longer than the buffer is cut short, and the result is always terminated: length 4
  // leaves three characters and the zero.
  std::snprintf(name, size_t(len), "%s", device_config(dev).name.c_str());
  return kSuccess;
}

// The case numbers are CUDA's device attribute values. An attribute not listed is an invalid value
// and leaves the output untouched.
SIM_EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice dev) {
  ENTER(cuDeviceGetAttribute);
  NEED_INIT();
  if (!valid_device(dev)) return kInvalidDevice;
  if (!value) return kInvalidValue;
  const DeviceConfig& c = device_config(dev);
  switch (attribute) {
    case 1: *value = 1024; break;                     // max threads per block
    case 2: case 3: *value = 1024; break;             // max block x, y
    case 4: *value = 64; break;                       // max block z
    case 5: *value = 2147483647; break;               // max grid x
    case 6: case 7: *value = 65535; break;            // max grid y, z
    case 8: *value = 49152; break;                    // shared memory per block
    case 10: *value = 32; break;                      // warp size
    case 16: *value = c.sm_count; break;              // multiprocessors
    case 33: *value = c.pci_bus; break;               // PCI bus
    case 34: *value = 0; break;                       // PCI device
    case 50: *value = 0; break;                       // PCI domain
    case 39: *value = c.major == 8 && c.minor != 0 ? 1536 : 2048; break;  // threads per multiprocessor
    case 75: *value = c.major; break;
    case 76: *value = c.minor; break;
    // The per-multiprocessor figure is 1 KiB above the opt-in limit, for example 166912 + 1024 =
    // 167936 on capability 8.0.
    case 81: *value = shared_optin_limit(dev) + 1024; break;  // shared memory per multiprocessor
    case 97: *value = shared_optin_limit(dev); break;          // opt-in shared memory per block
    default: return kInvalidValue;
  }
  return kSuccess;
}

SIM_EXPORT CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  ENTER(cuDeviceTotalMem);
  NEED_INIT();
  if (!valid_device(dev)) return kInvalidDevice;
  if (!bytes) return kInvalidValue;
  *bytes = device_config(dev).total_memory;
  return kSuccess;
}

// ---- contexts ----------------------------------------------------------------------------------

SIM_EXPORT CUresult cuDevicePrimaryCtxRetain(void** ctx, CUdevice dev) {
  ENTER(cuDevicePrimaryCtxRetain);
  NEED_INIT();
  if (!valid_device(dev)) return kInvalidDevice;
  if (!ctx) return kInvalidValue;
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  Context* c = d.contexts[size_t(dev)].get();
  if (c->retained++ == 0) {
    c->null_stream.context = c;
    // Releasing the context does not stop this worker, so a later retain from zero finds it still
    // running. Assigning a new thread over a joinable one would terminate the process.
    if (!c->null_stream.worker.joinable()) c->null_stream.start();
  }
  *ctx = c;
  return kSuccess;
}

SIM_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  ENTER(cuDevicePrimaryCtxRelease);
  NEED_INIT();
  if (!valid_device(dev)) return kInvalidDevice;
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  Context* c = d.contexts[size_t(dev)].get();
  // An unmatched release is refused, which keeps the count from going negative. The stream worker
  // and the memory tables stay as they are when it reaches zero.
  if (c->retained == 0) return kInvalidContext;
  --c->retained;
  return kSuccess;
}

SIM_EXPORT CUresult cuCtxSetCurrent(void* ctx) {
  ENTER(cuCtxSetCurrent);
  NEED_INIT();
  Driver& d = driver();
  if (ctx) {
    std::lock_guard<std::mutex> lock(d.mutex);
    auto* c = static_cast<Context*>(ctx);
    bool known = false;
    // The pointer is compared with the known contexts before retained is read, so an unknown
    // handle is not dereferenced. A null context skips the block and unbinds the thread.
    for (auto& p : d.contexts) known = known || p.get() == c;
    if (!known || c->retained == 0) return kInvalidContext;
  }
  tls_context = static_cast<Context*>(ctx);
  return kSuccess;
}

SIM_EXPORT CUresult cuCtxSynchronize() {
  ENTER(cuCtxSynchronize);
  NEED_CONTEXT();
  if (int e = check_sync_allowed(nullptr, false)) return e;
  tls_context->null_stream.drain();
  std::vector<Stream*> mine;
  {
    // Collects the streams first and drains them after releasing the mutex. Draining under it
    // would block any queued task that calls the driver, and the wait would then never end.
    std::lock_guard<std::mutex> lock(driver().mutex);
    for (Stream* s : driver().streams)
      if (s->context == tls_context) mine.push_back(s);
  }
  for (Stream* s : mine) s->drain();
  return tls_context->sticky;
}

// ---- memory --------------------------------------------------------------------------------

SIM_EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  ENTER(cuMemGetInfo);
  NEED_CONTEXT();
  if (!free_bytes || !total_bytes) return kInvalidValue;
  const DeviceConfig& c = device_config(tls_context->device);
  std::lock_guard<std::mutex> lock(driver().mutex);
  // Free memory is the configured amount less the live bytes on the device, held at zero so the
  // unsigned subtraction cannot wrap.
  uint64_t used = driver().device_bytes[size_t(tls_context->device)];
  *free_bytes = used >= c.free_memory ? 0 : c.free_memory - used;
  *total_bytes = c.total_memory;
  return kSuccess;
}

SIM_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* ptr, size_t bytes) {
  ENTER(cuMemAlloc);
  NEED_CONTEXT();
  if (!ptr || bytes == 0) return kInvalidValue;
  Driver& d = driver();
  const DeviceConfig& c = device_config(tls_context->device);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    uint64_t& used = d.device_bytes[size_t(tls_context->device)];
    // The first test keeps the subtraction in the second from wrapping. With 1000 bytes free at
    // the start and 600 used, a request for 500 fails because 600 exceeds 1000 - 500, while one
    // for 400 just fits.
    if (bytes > c.free_memory || used > c.free_memory - bytes) return kOutOfMemory;
    // The bytes are reserved before the mutex is released, so two threads allocating at once
    // cannot both take the last of the quota. A failed host allocation below gives them back.
    used += bytes;
  }
  // aligned_alloc wants a size that is a multiple of the alignment, so 300 bytes become 512. The
  // table and the quota keep the requested 300, and range checks refuse the padding.
  void* p = std::aligned_alloc(256, (bytes + 255) / 256 * 256);
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!p) {
    d.device_bytes[size_t(tls_context->device)] -= bytes;
    return kOutOfMemory;
  }
  d.device_memory[reinterpret_cast<uintptr_t>(p)] = bytes;
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  return kSuccess;
}

// As on a GPU, freeing memory first waits for the work already queued on the device's streams,
// which may still read or write it. Streams being captured hold no queued work, and a stream's own
// worker (a host function that frees) does not wait for itself.
static void wait_for_queued_work(int device) {
  Driver& d = driver();
  std::vector<Stream*> queued;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (size_t(device) < d.contexts.size() && d.contexts[size_t(device)])
      queued.push_back(&d.contexts[size_t(device)]->null_stream);
    for (Stream* s : d.streams)
      if (s->context && s->context->device == device && !s->capture) queued.push_back(s);
    ++d.stream_waiters;
  }
  for (Stream* s : queued)
    if (s->worker.get_id() != std::this_thread::get_id()) s->drain();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (--d.stream_waiters == 0) d.waits_done.notify_all();
}

SIM_EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
  ENTER(cuMemFree);
  NEED_CONTEXT();
  Driver& d = driver();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Rejects a bad pointer before any waiting. Only the exact start address of an allocation is
    // accepted, so an interior pointer fails.
    if (!d.device_memory.count(uintptr_t(ptr))) return kInvalidValue;
  }
  wait_for_queued_work(tls_context->device);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Looked up again because the mutex was dropped during the wait and another thread may have
    // freed the same address; the one that finds the entry gone returns an error instead of
    // freeing twice.
    auto it = d.device_memory.find(uintptr_t(ptr));
    if (it == d.device_memory.end()) return kInvalidValue;
    d.device_bytes[size_t(tls_context->device)] -= it->second;
    d.device_memory.erase(it);
  }
  // Comes after the table entry is erased. In the other order, another thread could be given the
  // same address and have its new entry removed.
  std::free(reinterpret_cast<void*>(ptr));
  return kSuccess;
}

// A synchronous copy or fill: runs after the legacy stream's earlier work, in the calling thread.
static CUresult run_legacy(Task work) {
  if (int e = check_sync_allowed(nullptr, true)) return e;
  tls_context->null_stream.drain();
  work();
  return tls_context->sticky;
}

SIM_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
  ENTER(cuMemcpyHtoD);
  NEED_CONTEXT();
  // A zero-byte copy skips the pointer checks and still synchronises with the legacy stream.
  if (bytes && (!src || !device_range(dst, bytes))) return kInvalidValue;
  return run_legacy([=] { std::memcpy(reinterpret_cast<void*>(dst), src, bytes); });
}

SIM_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
  ENTER(cuMemcpyDtoH);
  NEED_CONTEXT();
  if (bytes && (!dst || !device_range(src, bytes))) return kInvalidValue;
  return run_legacy([=] { std::memcpy(dst, reinterpret_cast<const void*>(src), bytes); });
}

SIM_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, size_t count) {
  ENTER(cuMemsetD8);
  NEED_CONTEXT();
  if (count && !device_range(dst, count)) return kInvalidValue;
  return run_legacy([=] { std::memset(reinterpret_cast<void*>(dst), value, count); });
}

SIM_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes, void* stream) {
  ENTER(cuMemcpyHtoDAsync);
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  if (bytes && (!src || !device_range(dst, bytes))) return kInvalidValue;
  // The task keeps only the source pointer. Pinned memory must stay unchanged until the copy has
  // run, and in a capture the source is read again at every replay, so it must outlive the graph.
  if (is_pinned(src, bytes) || capturing(s)) {
    enqueue(s, [=] { std::memcpy(reinterpret_cast<void*>(dst), src, bytes); });
  } else {
    // Pageable memory is staged at the call, so the caller may reuse it at once.
    auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                               static_cast<const unsigned char*>(src) + bytes);
    enqueue(s, [=] { std::memcpy(reinterpret_cast<void*>(dst), staged->data(), bytes); });
  }
  return kSuccess;
}

SIM_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, void* stream) {
  ENTER(cuMemcpyDtoHAsync);
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  if (bytes && (!dst || !device_range(src, bytes))) return kInvalidValue;
  // During a capture the call neither runs nor waits for the copy, and each replay writes to this
  // same destination.
  enqueue(s, [=] { std::memcpy(dst, reinterpret_cast<const void*>(src), bytes); });
  // Into pageable memory the copy has finished when the call returns.
  if (!is_pinned(dst, bytes) && !capturing(s)) s->drain();
  return kSuccess;
}

SIM_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes, void* stream) {
  ENTER(cuMemcpyDtoDAsync);
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  if (bytes && (!device_range(dst, bytes) || !device_range(src, bytes))) return kInvalidValue;
  // Uses memmove because both ranges may lie in one allocation and overlap.
  enqueue(s, [=] { std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes); });
  return kSuccess;
}

SIM_EXPORT CUresult cuMemsetD8Async(CUdeviceptr dst, unsigned char value, size_t count, void* stream) {
  ENTER(cuMemsetD8Async);
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  if (count && !device_range(dst, count)) return kInvalidValue;
  enqueue(s, [=] { std::memset(reinterpret_cast<void*>(dst), value, count); });
  return kSuccess;
}

SIM_EXPORT CUresult cuMemHostAlloc(void** pp, size_t bytes, unsigned flags) {
  ENTER(cuMemHostAlloc);
  NEED_CONTEXT();
  if (!pp || bytes == 0 || (flags & ~7u)) return kInvalidValue;
  // Rounded up to whole 4096-byte pages as aligned_alloc needs, so 5000 bytes become 8192, while
  // the table records 5000.
  void* p = std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
  if (!p) return kOutOfMemory;
  std::lock_guard<std::mutex> lock(driver().mutex);
  driver().pinned[reinterpret_cast<uintptr_t>(p)] = bytes;
  *pp = p;
  return kSuccess;
}

SIM_EXPORT CUresult cuMemHostRegister_v2(void* p, size_t bytes, unsigned flags) {
  ENTER(cuMemHostRegister);
  NEED_CONTEXT();
  if (!p || bytes == 0) return kInvalidValue;
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto a = reinterpret_cast<uintptr_t>(p);
  auto it = d.pinned.lower_bound(a);
  // Overlap is tested on both sides: here the next entry must not start before the new range ends,
  // and below the previous one must not reach past its start. Next to an entry covering 100 to
  // 149, a range starting at 150 is accepted and one starting at 140 is refused.
  if (it != d.pinned.end() && it->first < a + bytes) return kHostMemoryAlreadyRegistered;
  if (it != d.pinned.begin() && std::prev(it)->first + std::prev(it)->second > a) return kHostMemoryAlreadyRegistered;
  d.pinned[a] = bytes;
  // The address goes into both tables. Being in this set tells memory owned by the caller from
  // memory the driver allocated, so cuMemFreeHost refuses it and cuMemHostUnregister accepts only
  // it.
  d.registered.insert(a);
  return kSuccess;
}

SIM_EXPORT CUresult cuMemHostUnregister(void* p) {
  ENTER(cuMemHostUnregister);
  NEED_CONTEXT();
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto a = reinterpret_cast<uintptr_t>(p);
  if (!d.registered.count(a)) return kHostMemoryNotRegistered;
  d.registered.erase(a);
  d.pinned.erase(a);
  return kSuccess;
}

SIM_EXPORT CUresult cuMemFreeHost(void* p) {
  ENTER(cuMemFreeHost);
  NEED_CONTEXT();
  Driver& d = driver();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    auto a = reinterpret_cast<uintptr_t>(p);
    if (!d.pinned.count(a) || d.registered.count(a)) return kInvalidValue;
  }
  wait_for_queued_work(tls_context->device);
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.pinned.erase(reinterpret_cast<uintptr_t>(p));
  }
  // The entry is erased before the memory is released, so a new allocation at the same address
  // cannot have its own entry removed.
  std::free(p);
  return kSuccess;
}

// ---- streams and graphs ------------------------------------------------------------------------

SIM_EXPORT CUresult cuStreamCreate(void** stream, unsigned flags) {
  ENTER(cuStreamCreate);
  NEED_CONTEXT();
  if (!stream || flags > 1) return kInvalidValue;
  auto* s = new Stream;
  s->context = tls_context;
  s->flags = flags;
  // The context is set before the worker starts and before the stream is published in the set, so
  // no other thread sees a stream without its context.
  s->start();
  std::lock_guard<std::mutex> lock(driver().mutex);
  driver().streams.insert(s);
  *stream = s;
  return kSuccess;
}

SIM_EXPORT CUresult cuStreamDestroy_v2(void* stream) {
  ENTER(cuStreamDestroy);
  NEED_INIT();
  auto* s = static_cast<Stream*>(stream);
  {
    std::lock_guard<std::mutex> lock(driver().mutex);
    // Taking the handle out of the set first makes later calls with it fail. It also keeps
    // wait_for_queued_work from picking up the stream while it is being shut down.
    if (!driver().streams.erase(s)) return kInvalidHandle;
    if (s->capture) {
      delete s->capture;
      s->capture = nullptr;
    }
  }
  // Runs without the driver mutex, since tasks still in the queue may call the driver and would
  // otherwise block the join.
  s->finish();  // the work already enqueued still runs
  {
    std::unique_lock<std::mutex> lock(driver().mutex);
    driver().waits_done.wait(lock, [] { return driver().stream_waiters == 0; });
  }
  delete s;
  return kSuccess;
}

SIM_EXPORT CUresult cuStreamSynchronize(void* stream) {
  ENTER(cuStreamSynchronize);
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  // A null handle is treated as a legacy call, so it also breaks captures on other streams of the
  // context whose mode is not 2.
  if (int c = check_sync_allowed(s, stream == nullptr)) return c;
  s->drain();
  return tls_context->sticky;
}

SIM_EXPORT CUresult cuStreamBeginCapture_v2(void* stream, int mode) {
  ENTER(cuStreamBeginCapture);
  NEED_CONTEXT();
  if (!stream) return kCaptureUnsupported;  // the legacy stream cannot be captured
  if (mode < 0 || mode > 2) return kInvalidValue;
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  std::lock_guard<std::mutex> lock(driver().mutex);
  if (s->capture) return kIllegalState;
  s->capture = new Graph;
  s->capture_mode = mode;
  s->capture_invalid = false;
  return kSuccess;
}

SIM_EXPORT CUresult cuStreamEndCapture(void* stream, void** graph) {
  ENTER(cuStreamEndCapture);
  NEED_CONTEXT();
  if (!graph) return kInvalidValue;
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  std::lock_guard<std::mutex> lock(driver().mutex);
  if (!s->capture) return kIllegalState;
  Graph* g = s->capture;
  // The stream leaves capture mode whether or not the capture was valid, so work enqueued
  // afterwards runs normally.
  s->capture = nullptr;
  // A spoiled capture is deleted and the caller gets a null graph together with the error.
  if (s->capture_invalid) {
    delete g;
    *graph = nullptr;
    return kCaptureInvalidated;
  }
  driver().graphs.insert(g);
  *graph = g;
  return kSuccess;
}

SIM_EXPORT CUresult cuGraphInstantiateWithFlags(void** exec, void* graph, unsigned long long flags) {
  ENTER(cuGraphInstantiate);
  NEED_CONTEXT();
  if (!exec || flags != 0) return kInvalidValue;
  std::lock_guard<std::mutex> lock(driver().mutex);
  auto* g = static_cast<Graph*>(graph);
  // Only a graph from a finished capture is in this set; one still being recorded is held by its
  // stream.
  if (!driver().graphs.count(g)) return kInvalidValue;
  auto* x = new GraphExec{g->nodes};
  driver().execs.insert(x);
  *exec = x;
  return kSuccess;
}

SIM_EXPORT CUresult cuGraphLaunch(void* exec, void* stream) {
  ENTER(cuGraphLaunch);
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  std::vector<Task> nodes;
  {
    std::lock_guard<std::mutex> lock(driver().mutex);
    auto* x = static_cast<GraphExec*>(exec);
    if (!driver().execs.count(x)) return kInvalidValue;
    // Copied because each launch consumes its tasks by moving them into the stream, and the
    // executable must remain launchable. The copy also lets the executable be destroyed while its
    // work is still queued.
    nodes = x->nodes;
  }
  // Goes through enqueue, so launching into a stream that is itself capturing adds the nodes to
  // that capture. The tasks are queued one at a time, and another thread's work on the same stream
  // may fall between them.
  for (Task& t : nodes) enqueue(s, std::move(t));
  return kSuccess;
}

SIM_EXPORT CUresult cuGraphExecDestroy(void* exec) {
  ENTER(cuGraphExecDestroy);
  NEED_INIT();
  std::lock_guard<std::mutex> lock(driver().mutex);
  auto* x = static_cast<GraphExec*>(exec);
  if (!driver().execs.erase(x)) return kInvalidValue;
  delete x;
  return kSuccess;
}

SIM_EXPORT CUresult cuGraphDestroy(void* graph) {
  ENTER(cuGraphDestroy);
  NEED_INIT();
  std::lock_guard<std::mutex> lock(driver().mutex);
  auto* g = static_cast<Graph*>(graph);
  if (!driver().graphs.erase(g)) return kInvalidValue;
  delete g;
  return kSuccess;
}

// ---- events --------------------------------------------------------------------------------

SIM_EXPORT CUresult cuEventCreate(void** event, unsigned flags) {
  ENTER(cuEventCreate);
  NEED_CONTEXT();
  if (!event || (flags & ~7u)) return kInvalidValue;
  auto ev = std::make_shared<Event>();
  ev->flags = flags;
  std::lock_guard<std::mutex> lock(driver().mutex);
  // The raw pointer is the handle and the shared pointer is the table's ownership. Destroying the
  // event drops only the table's share.
  driver().events.emplace(ev.get(), ev);
  *event = ev.get();
  return kSuccess;
}

// Returns a share rather than a raw pointer, so the event stays alive for the caller even if
// another thread destroys it straight after the lookup.
static std::shared_ptr<Event> known_event(void* handle) {
  std::lock_guard<std::mutex> lock(driver().mutex);
  auto it = driver().events.find(static_cast<Event*>(handle));
  return it == driver().events.end() ? nullptr : it->second;
}

static CUresult record(void* event, void* stream) {
  NEED_CONTEXT();
  std::shared_ptr<Event> ev = known_event(event);
  if (!ev) return kInvalidHandle;
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  // While capturing, no generation is assigned at the call, because the record may be replayed
  // many times or not at all. Each replay takes its own number inside the task.
  if (capturing(s)) {
    {
      std::lock_guard<std::mutex> lock(ev->mutex);
      ev->captured = true;
    }
    // On replay the record runs like any other: a new generation completed in stream order.
    enqueue(s, [ev] {
      uint64_t g;
      {
        std::lock_guard<std::mutex> lock(ev->mutex);
        g = ++ev->recorded;
      }
      ev->complete(g);
    });
    return kSuccess;
  }
  uint64_t g;
  {
    std::lock_guard<std::mutex> lock(ev->mutex);
    // Assigned at the call and not on the worker, so that a query or wait made straight afterwards
    // already covers this record.
    g = ++ev->recorded;
    ev->captured = false;
  }
  enqueue(s, [ev, g] { ev->complete(g); });
  return kSuccess;
}

SIM_EXPORT CUresult cuEventRecord(void* event, void* stream) {
  ENTER(cuEventRecord);
  return record(event, stream);
}

SIM_EXPORT CUresult cuEventRecordWithFlags(void* event, void* stream, unsigned flags) {
  ENTER(cuEventRecordWithFlags);
  if (flags > 1) return kInvalidValue;
  return record(event, stream);
}

SIM_EXPORT CUresult cuEventQuery(void* event) {
  ENTER(cuEventQuery);
  NEED_CONTEXT();
  std::shared_ptr<Event> ev = known_event(event);
  if (!ev) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(ev->mutex);
  if (ev->captured) return kCapturedEvent;
  // An event that was never recorded has both counters at 0 and so reports success.
  return ev->completed >= ev->recorded ? kSuccess : kNotReady;
}

SIM_EXPORT CUresult cuEventSynchronize(void* event) {
  ENTER(cuEventSynchronize);
  NEED_CONTEXT();
  std::shared_ptr<Event> ev = known_event(event);
  if (!ev) return kInvalidHandle;
  uint64_t g;
  {
    std::lock_guard<std::mutex> lock(ev->mutex);
    if (ev->captured) return kCapturedEvent;
    // The target generation is fixed here, so a later record from another thread does not lengthen
    // this wait.
    g = ev->recorded;
  }
  ev->wait_for(g);
  return tls_context->sticky;
}

SIM_EXPORT CUresult cuStreamWaitEvent(void* stream, void* event, unsigned flags) {
  ENTER(cuStreamWaitEvent);
  NEED_CONTEXT();
  if (flags > 1) return kInvalidValue;
  std::shared_ptr<Event> ev = known_event(event);
  if (!ev) return kInvalidHandle;
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  uint64_t g;
  bool same_capture;
  {
    std::lock_guard<std::mutex> lock(ev->mutex);
    g = ev->recorded;
    same_capture = ev->captured;
  }
  // Inside a capture, an event recorded in the same capture orders nothing more than the stream.
  if (capturing(s) && same_capture) return kSuccess;
  // The wait runs on the target stream's worker: work queued behind it is held back while the
  // calling thread goes on. The generation is the one current at this call, so later records are
  // not waited for.
  enqueue(s, [ev, g] { ev->wait_for(g); });
  return kSuccess;
}

SIM_EXPORT CUresult cuEventElapsedTime(float* ms, void* start, void* end) {
  ENTER(cuEventElapsedTime);
  NEED_CONTEXT();
  std::shared_ptr<Event> a = known_event(start), b = known_event(end);
  // Any missing event or a null output returns the same invalid handle code, and both pointers are
  // checked before either mutex is touched.
  if (!ms || !a || !b) return kInvalidHandle;
  // One event against itself is a valid question (0 ms); its mutex is locked once.
  std::unique_lock<std::mutex> lock_a(a->mutex, std::defer_lock), lock_b(b->mutex, std::defer_lock);
  if (a == b)
    lock_a.lock();
  else
    std::lock(lock_a, lock_b);
  // Flag value 2 on either event is enough to refuse, whichever of the two carries it.
  if ((a->flags | b->flags) & 2) return kInvalidHandle;  // timing disabled
  if (a->recorded == 0 || b->recorded == 0) return kInvalidHandle;
  // Both events must have finished their latest record, as the timestamp belongs to the newest
  // completed generation. The result is negative when the end event completed before the start
  // event.
  if (a->completed < a->recorded || b->completed < b->recorded) return kNotReady;
  *ms = std::chrono::duration<float, std::milli>(b->at - a->at).count();
  return kSuccess;
}

SIM_EXPORT CUresult cuEventDestroy_v2(void* event) {
  ENTER(cuEventDestroy);
  NEED_INIT();
  std::lock_guard<std::mutex> lock(driver().mutex);
  // Work still queued that refers to the event keeps its own share of it.
  if (!driver().events.erase(static_cast<Event*>(event))) return kInvalidHandle;
  return kSuccess;
}

// ---- modules and launches ------------------------------------------------------------------------

SIM_EXPORT CUresult cuModuleLoadData(void** module, const void* image) {
  ENTER(cuModuleLoadData);
  NEED_CONTEXT();
  if (!module || !image) return kInvalidValue;
  std::vector<FatbinEntry> entries;
  std::string why;
  if (!read_fatbin(image, &entries, &why)) return kInvalidImage;
  const DeviceConfig& c = device_config(tls_context->device);
  // A cubin runs on devices of its own major version and the same or a later minor one.
  const FatbinEntry* best = nullptr;
  for (const FatbinEntry& e : entries) {
    // The architecture number holds major times ten plus minor, so 86 means 8.6. A device of
    // capability 8.9 offered 80, 86 and 90 skips 90 for its major version and takes 86 as the
    // highest that fits.
    if (e.kind != kEntryElf || int(e.arch / 10) != c.major || int(e.arch % 10) > c.minor) continue;
    if (!best || e.arch > best->arch) best = &e;
  }
  if (!best) return kNoBinaryForGpu;
  std::vector<unsigned char> elf;
  auto m = std::make_unique<Module>();
  m->device = tls_context->device;
  if (!unpack_entry(*best, &elf, &why) || !elf_function_names(elf, &m->names, &why)) {
    std::fprintf(stderr, "simgpu: %s\n", why.c_str());
    return kInvalidImage;
  }
  std::lock_guard<std::mutex> lock(driver().mutex);
  *module = m.get();
  // Ownership passes from the local pointer to the driver's set here; until this point an early
  // return frees the module by itself.
  driver().modules.insert(m.release());
  return kSuccess;
}

SIM_EXPORT CUresult cuModuleGetFunction(void** function, void* module, const char* name) {
  ENTER(cuModuleGetFunction);
  NEED_CONTEXT();
  if (!function || !name) return kInvalidValue;
  std::lock_guard<std::mutex> lock(driver().mutex);
  auto* m = static_cast<Module*>(module);
  if (!driver().modules.count(m)) return kInvalidHandle;
  auto it = m->functions.find(name);
  if (it == m->functions.end()) {
    // Separates two failures that return the same code: the name is not in the image, or it is
    // there but no CPU build was loaded, which also prints a message.
    if (!m->names.count(name)) return kNotFound;
    const KernelInfo* k = find_kernel(name);
    if (!k) {
      std::fprintf(stderr, "simgpu: %s is in the image but no kernel library registered it\n", name);
      return kNotFound;
    }
    auto f = std::make_unique<Function>();
    f->kernel = k;
    f->name = name;
    f->device = m->device;
    it = m->functions.emplace(name, std::move(f)).first;
  }
  *function = it->second.get();
  return kSuccess;
}

SIM_EXPORT CUresult cuFuncSetAttribute(void* function, int attribute, int value) {
  ENTER(cuFuncSetAttribute);
  NEED_CONTEXT();
  auto* f = static_cast<Function*>(function);
  if (!f) return kInvalidHandle;
  switch (attribute) {
    case 8:  // maximum dynamic shared memory
      // The bound is that of the device the module was loaded on. At capability 8.6 a value of
      // 101376 is accepted and 101377 is refused.
      if (value < 0 || value > shared_optin_limit(f->device)) return kInvalidValue;
      f->max_dynamic_shared = value;
      return kSuccess;
    case 9:  // preferred shared memory carveout
      // The carveout preference is checked for its range, from -1 to 100, and is not stored.
      return value >= -1 && value <= 100 ? kSuccess : kInvalidValue;
    default:
      return kInvalidValue;
  }
}

SIM_EXPORT CUresult cuLaunchKernel(void* function, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                                   unsigned bz, unsigned shared, void* stream, void** params, void** extra) {
  ENTER(cuLaunchKernel);
  NEED_CONTEXT();
  auto* f = static_cast<Function*>(function);
  if (!f) return kInvalidHandle;
  // A function belongs to the device of its module, so the same kernel needs a module loaded under
  // each device's context.
  if (f->device != tls_context->device) return kInvalidHandle;
  if (int s = tls_context->sticky) return s;
  uint64_t threads = uint64_t(bx) * by * bz;
  if (gx == 0 || gy == 0 || gz == 0 || gx > 2147483647u || gy > 65535 || gz > 65535) return kInvalidValue;
  // Each dimension is tested as well as the product, because three large 32-bit values could wrap
  // even in 64 bits and look small. A block of 32 by 32 by 1 gives 1024 and passes; 33 by 32 gives
  // 1056 and is refused.
  if (threads == 0 || threads > 1024 || bx > 1024 || by > 1024 || bz > 64) return kInvalidValue;
  if (f->kernel->max_threads && threads > f->kernel->max_threads) return kLaunchOutOfResources;
  if (shared > unsigned(f->max_dynamic_shared)) return kInvalidValue;
  if (extra || (f->kernel->param_count && !params)) return kInvalidValue;
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  // The parameter values are copied now, as the hardware driver does.
  auto rec = std::make_shared<LaunchRecord>();
  rec->kernel = f->kernel;
  rec->name = f->name;
  rec->shape.grid = {gx, gy, gz};
  rec->shape.block = {bx, by, bz};
  rec->shape.dynamic_shared = shared;
  std::vector<size_t> offsets;
  size_t at = 0;
  for (unsigned i = 0; i < f->kernel->param_count; ++i) {
    size_t size = f->kernel->param_sizes[i];
    // Every parameter starts at a multiple of 16 within the buffer. Sizes 8, 4 and 24 get offsets
    // 0, 16 and 32 and end at 56.
    at = (at + 15) / 16 * 16;
    offsets.push_back(at);
    at += size;
  }
  // The extra 16 bytes keep the buffer non-empty for a kernel without parameters.
  rec->params.resize(at + 16);
  for (unsigned i = 0; i < f->kernel->param_count; ++i) {
    if (!params[i]) return kInvalidValue;
    std::memcpy(rec->params.data() + offsets[i], params[i], f->kernel->param_sizes[i]);
  }
  // Pointers are taken only after the resize, since growing the vector could move its storage and
  // leave them dangling.
  for (size_t off : offsets) rec->args.push_back(rec->params.data() + off);
  {
    std::lock_guard<std::mutex> lock(driver().mutex);
    // Noted at the call, after validation, for launches that are captured as well. Replaying a
    // graph does not update it.
    driver().last_launch = f->name;
    driver().last_shape = {gx, gy, gz, bx, by, bz};
  }
  // Captured by value because tls_context belongs to the calling thread and is not set on the
  // worker that runs the task.
  Context* ctx = tls_context;
  enqueue(s, [rec, ctx] {
    // Launches queued behind a failed kernel are skipped, so only the first failure in the
    // context's stream order is reported and later kernels do not work on incomplete data.
    if (ctx->sticky) return;
    std::string why;
    if (!run_grid(*rec->kernel, rec->shape, rec->args.data(), &why)) fail_context(ctx, why);
  });
  return kSuccess;
}

SIM_EXPORT CUresult cuGetErrorString(CUresult code, const char** text) {
  if (!text) return kInvalidValue;
  const char* t = error_text(code);
  if (!t) {
    *text = nullptr;
    return kInvalidValue;
  }
  *text = t;
  return kSuccess;
}

// ---- controls of the simulator, for tests ---------------------------------------------------------

// Fails the nth next call of `call` (named without "_v2"; 0 removes the injection) with `code`
// (0: the call's natural failure).
SIM_EXPORT void simgpu_fail(const char* call, unsigned long long nth, int code) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  std::string name = call;
  // A new injection replaces an earlier one for the same call. An nth of 1 fails the very next
  // call.
  std::erase_if(d.failures, [&](const InjectedFailure& f) { return f.call == name; });
  if (nth) d.failures.push_back({name, nth, code});
}

// Live objects of a kind: "device_allocations", "device_bytes", "host_allocations", "streams",
// "events", "graphs", "graph_execs"; or the calls made so far of a driver entry ("cuMemAlloc").
SIM_EXPORT unsigned long long simgpu_count(const char* what) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  std::string w = what;
  if (w == "device_allocations") return d.device_memory.size();
  if (w == "device_bytes") {
    unsigned long long n = 0;
    for (uint64_t b : d.device_bytes) n += b;
    return n;
  }
  // Registered ranges are also entries of the pinned table, so the difference is what
  // cuMemHostAlloc gave out and has not been freed.
  if (w == "host_allocations") return d.pinned.size() - d.registered.size();
  if (w == "streams") return d.streams.size();
  if (w == "events") return d.events.size();
  if (w == "graphs") return d.graphs.size();
  if (w == "graph_execs") return d.execs.size();
  // A name that matches no kind is taken as a driver entry, so a misspelt kind returns 0 and not
  // an error.
  auto it = d.calls.find(w);
  return it == d.calls.end() ? 0 : it->second;
}

// The name of the last kernel launched (empty before any) and its grid and block, x y z each.
SIM_EXPORT const char* simgpu_last_launch(unsigned* shape6) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The caller must provide room for six values; the grid comes first, then the block. They are
  // all zero before the first launch.
  for (int i = 0; i < 6; ++i) shape6[i] = d.last_shape[i];
  // Kept per thread so the returned text outlives the lock. The pointer is good until the same
  // thread calls this function again.
  static thread_local std::string name;
  name = d.last_launch;
  return name.c_str();
}

// Enqueues host work on a stream in stream order (or into its capture), for the other libraries of
// the simulated platform: `run(data)` runs on the stream's worker, then `release(data)` once the
// work is dropped (a graph may run it many times first).
SIM_EXPORT int simgpu_stream_enqueue(void* stream, void (*run)(void*), void* data, void (*release)(void*)) {
  NEED_CONTEXT();
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  // The deleter runs when the last copy of the task goes, which after a capture means the graph
  // and its executables too. On the error returns above nothing has been taken over, so the caller
  // still owns the data.
  std::shared_ptr<void> owned(data, release ? release : [](void*) {});
  enqueue(s, [run, owned] { run(owned.get()); });
  return kSuccess;
}

// A host function run in stream order (also recorded by a capture).
SIM_EXPORT CUresult cuLaunchHostFunc(void* stream, void (*fn)(void*), void* data) {
  ENTER(cuLaunchHostFunc);
  NEED_CONTEXT();
  if (!fn) return kInvalidValue;
  int e = 0;
  Stream* s = resolve_stream(stream, &e);
  if (!s) return e;
  // Only the pointer is kept, so the data must stay valid until the function has run, and for a
  // captured call until the last replay. The function runs on the stream's worker and must not
  // synchronise that same stream.
  enqueue(s, [fn, data] { fn(data); });
  return kSuccess;
}

// The calling thread's context and its device (used by the GPU kernel library).
SIM_EXPORT CUresult cuCtxGetCurrent(void** ctx) {
  ENTER(cuCtxGetCurrent);
  NEED_INIT();
  if (!ctx) return kInvalidValue;
  *ctx = tls_context;
  return kSuccess;
}

SIM_EXPORT CUresult cuCtxGetDevice(CUdevice* dev) {
  ENTER(cuCtxGetDevice);
  NEED_CONTEXT();
  if (!dev) return kInvalidValue;
  *dev = tls_context->device;
  return kSuccess;
}
