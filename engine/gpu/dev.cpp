/*
 * Wraps the CUDA driver calls the engine needs, reached through the function table from driver(),
 * and ties device memory, pinned memory, streams, events and graphs to move-only style owners.
 * open_device comes first: it makes the context current, and allocation, stream creation and
 * module loading act on the current context. A failed driver load or call comes back as text,
 * while the release paths stay silent. Kernels are looked up by get_kernel, which also registers
 * them in a shared census, and started by launch_kernel, which goes through timed_launch while the
 * census switch is on. reset_kernel_census, take_kernel_census and the report functions frame such
 * a measurement.
 */
#include "gpu/dev.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>

#include "base/poison.h"
#include "base/shared_lib.h"

// The kernel image's bounds, defined by the embedded image object when the build has one.
extern "C" const unsigned char pelk_kernel_image[] __attribute__((weak));
extern "C" const unsigned char pelk_kernel_image_end[] __attribute__((weak));

namespace pelk {

namespace {

// The table, or the load error as a failed result of any type.
#define PELK_DRIVER_OR_RETURN(d)  \
  auto d##_loaded = driver();     \
  if (!d##_loaded) return err(std::move(d##_loaded).error()); \
  const DriverTable& d = **d##_loaded

// For functions that return a Result: a set e_ means the call failed, and its text is returned
// through err. Resources that no owner holds yet must be released by hand, so end_capture does not
// use this once it has a graph.
#define PELK_CHECK(name, call)                               \
  if (auto e_ = check_cuda(name, call)) return err(std::move(*e_))

// For destructors and release functions, which have no way to report an error: a failed load
// becomes null and the caller skips the driver call.
const DriverTable* loaded_driver() {
  auto d = driver();
  return d ? *d : nullptr;
}

// A Status holds the error text, so a set one means failure, the reverse of a Result. Subtracting
// offset only after checking offset <= size keeps the test free of wraparound, which offset +
// bytes would not be. With size 100 and offset 90, 10 bytes pass and 20 fail, since 20 > 100 - 90.
Status bounds(const char* what, uint64_t bytes, uint64_t offset, uint64_t size) {
  if (offset > size || bytes > size - offset) {
    return std::string("a ") + what + " of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
           ", past the buffer's " + std::to_string(size);
  }
  // A range that ends exactly at the buffer's end passes, and so does an empty one at offset ==
  // size.
  return std::nullopt;
}

// Runs a driver call that yields nothing: its error text or nothing.
template <class F>
Status call(std::string_view name, F&& f) {
  auto d = driver();
  if (!d) return std::move(d).error();
  return check_cuda(name, f(**d));
}

// Blocks until the bytes are in `out`, but does not wait for work queued on a non-blocking stream.
// A caller that reads a kernel's result has to synchronize that stream first.
Status read_device(const DeviceBuffer& buffer, uint64_t offset, void* out, uint64_t bytes) {
  auto d = driver();
  if (!d) return std::move(d).error();
  if (Status e = bounds("read", bytes, offset, buffer.bytes)) return e;
  return check_cuda("cuMemcpyDtoH", (*d)->cuMemcpyDtoH_v2(out, buffer.ptr + offset, bytes));
}

}  // namespace

// ---- owned records ----------------------------------------------------------------------------

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& o) noexcept {
  // Without the self-assignment test the buffer would free its own memory and then keep nothing.
  // The old allocation is freed before the new one is taken over, and the source's pointer becomes
  // 0 so that its destructor frees nothing.
  if (this != &o) {
    drop_device_ptr(ptr);
    ptr = std::exchange(o.ptr, 0);
    bytes = o.bytes;
  }
  return *this;
}
DeviceBuffer::~DeviceBuffer() { drop_device_ptr(ptr); }

PinnedBuffer& PinnedBuffer::operator=(PinnedBuffer&& o) noexcept {
  if (this != &o) {
    free_pinned_host(*this);
    ptr = std::exchange(o.ptr, nullptr);
    bytes = o.bytes;
  }
  return *this;
}
PinnedBuffer::~PinnedBuffer() { free_pinned_host(*this); }

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // The inner exchange runs first and empties o, the outer one stores o's handle here and yields
    // the previous handle. `old` then owns that one and destroys it at the end of the block.
    Stream old(std::exchange(handle, std::exchange(o.handle, nullptr)));
  }
  return *this;
}
Stream::~Stream() {
  if (!handle) return;
  if (const DriverTable* d = loaded_driver()) d->cuStreamDestroy_v2(handle);
  handle = nullptr;
}

Event& Event::operator=(Event&& o) noexcept {
  if (this != &o) {
    destroy_event(*this);
    handle = std::exchange(o.handle, nullptr);
  }
  return *this;
}
Event::~Event() { destroy_event(*this); }

CudaGraph& CudaGraph::operator=(CudaGraph&& o) noexcept {
  if (this != &o) {
    drop_graph(*this);
    // Only `present` decides ownership: graph and exec are copied as they are, and the source no
    // longer destroys them because its flag is now false.
    present = std::exchange(o.present, false);
    graph = o.graph;
    exec = o.exec;
  }
  return *this;
}
CudaGraph::~CudaGraph() { drop_graph(*this); }

// Clearing the pointer makes a second call, or the destructor after an explicit call, do nothing.
// The pointer is cleared even when no driver is available.
void free_pinned_host(PinnedBuffer& buffer) {
  if (!buffer.ptr) return;
  if (const DriverTable* d = loaded_driver()) d->cuMemFreeHost(buffer.ptr);
  buffer.ptr = nullptr;
}

void destroy_event(Event& event) {
  if (!event.handle) return;
  if (const DriverTable* d = loaded_driver()) d->cuEventDestroy_v2(event.handle);
  event.handle = nullptr;
}

void drop_event_pair(EventPair& pair) {
  destroy_event(pair.first);
  destroy_event(pair.second);
}

// The flag is cleared before the handles are destroyed, so repeated calls are harmless. The
// executable graph goes first, then the graph it was instantiated from.
void drop_graph(CudaGraph& graph) {
  if (!graph.present) return;
  graph.present = false;
  if (const DriverTable* d = loaded_driver()) {
    d->cuGraphExecDestroy(graph.exec);
    d->cuGraphDestroy(graph.graph);
  }
}

void drop_device_buffer(std::optional<DeviceBuffer>& buffer) { buffer.reset(); }

// Takes the pointer by value and cannot clear the caller's copy, so the caller must not free it
// again.
void free_device_if(bool present, CUdeviceptr ptr) {
  if (present) drop_device_ptr(ptr);
}

// A zero pointer means nothing is owned. As the argument is a copy, the owners either overwrite
// their own pointer afterwards, as move assignment does, or are being destroyed.
void drop_device_ptr(CUdeviceptr ptr) {
  if (!ptr) return;
  if (const DriverTable* d = loaded_driver()) d->cuMemFree_v2(ptr);
}

// ---- device and memory ------------------------------------------------------------------------

Result<Device, std::string> open_device(int32_t ordinal) {
  PELK_DRIVER_OR_RETURN(d);
  CUdevice dev = 0;
  PELK_CHECK("cuDeviceGet", d.cuDeviceGet(&dev, ordinal));
  CUcontext ctx = nullptr;
  // Retaining the primary context yields a handle but does not make it current; the next call does
  // that for this thread. The stream and the module below are created in it.
  PELK_CHECK("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain(&ctx, dev));
  PELK_CHECK("cuCtxSetCurrent", d.cuCtxSetCurrent(ctx));
  char name[256] = {};
  PELK_CHECK("cuDeviceGetName", d.cuDeviceGetName(name, sizeof name, dev));
  Device device;
  PELK_CHECK("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&device.major, kAttrComputeMajor, dev));
  PELK_CHECK("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&device.minor, kAttrComputeMinor, dev));
  PELK_CHECK("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&device.sm_count, kAttrMultiprocessors, dev));
  size_t total = 0;
  PELK_CHECK("cuDeviceTotalMem", d.cuDeviceTotalMem_v2(&total, dev));
  device.total_memory = total;
  // Forces a terminator in the last byte, so that the conversion from a C string cannot run past
  // the array.
  name[sizeof name - 1] = 0;
  device.name = text_from_c(name);
  PELK_CHECK("cuStreamCreate", d.cuStreamCreate(&device.stream, kStreamNonBlocking));
  std::span<const unsigned char> image = kernel_image();
  // A build without an embedded image still opens the device. No module is loaded then, and
  // get_kernel answers a null module with kNoKernelsMessage.
  if (!image.empty()) PELK_CHECK("cuModuleLoadData", d.cuModuleLoadData(&device.module, image.data()));
  device.ordinal = ordinal;
  return device;
}

// Waits for the work queued on the device's own stream; streams from create_stream are not
// covered.
Status sync_stream(const Device& device) {
  return call("cuStreamSynchronize", [&](const DriverTable& d) { return d.cuStreamSynchronize(device.stream); });
}

Result<std::pair<uint64_t, uint64_t>, std::string> get_mem_info() {
  PELK_DRIVER_OR_RETURN(d);
  size_t free_bytes = 0, total = 0;
  PELK_CHECK("cuMemGetInfo", d.cuMemGetInfo_v2(&free_bytes, &total));
  return std::pair<uint64_t, uint64_t>(free_bytes, total);
}

Result<std::pair<uint64_t, uint64_t>, std::string> gpu_memory_status() { return get_mem_info(); }

Result<DeviceBuffer, std::string> alloc_device(uint64_t bytes) {
  PELK_DRIVER_OR_RETURN(d);
  CUdeviceptr p = 0;
  // The driver refuses an allocation of zero bytes, so an empty buffer gets one byte and a real
  // pointer. The owner still records the requested size, here 0, which is what the bounds checks
  // compare against.
  PELK_CHECK("cuMemAlloc", d.cuMemAlloc_v2(&p, std::max<uint64_t>(bytes, 1)));
  return DeviceBuffer(p, bytes);
}

// Fills the buffers in list order and stops at the first failure. Buffers assigned before that
// stay allocated in their owners, and assigning to one that already holds memory frees its old
// allocation.
Status alloc_device_list(std::initializer_list<std::tuple<DeviceBuffer*, uint64_t, bool>> list) {
  for (auto [buffer, bytes, zeroed] : list) {
    auto b = zeroed ? alloc_device_zeroed(bytes) : alloc_device(bytes);
    if (!b) return std::move(b.error());
    *buffer = std::move(*b);
  }
  return std::nullopt;
}

Result<DeviceBuffer, std::string> alloc_device_zeroed(uint64_t bytes) {
  auto buffer = alloc_device(bytes);
  if (!buffer) return buffer;
  if (Status e = zero_device(*buffer)) return err(std::move(*e));  // the buffer is freed on the way out
  return buffer;
}

Result<DeviceBuffer, std::string> alloc_device_2d(uint64_t rows, uint64_t cols) {
  PELK_DRIVER_OR_RETURN(d);
  // Two bytes per element, rows packed without padding: 3 rows of 4 columns take 24 bytes.
  uint64_t bytes = rows * cols * 2;
  CUdeviceptr p = 0;
  PELK_CHECK("cuMemAlloc", d.cuMemAlloc_v2(&p, std::max<uint64_t>(bytes, 1)));
  return DeviceBuffer(p, bytes);
}

Status zero_device(const DeviceBuffer& buffer) {
  auto d = driver();
  if (!d) return std::move(d).error();
  // The lower limit of one byte matches the smallest allocation made by alloc_device, so an empty
  // buffer is cleared too.
  if (Status e = check_cuda("cuMemsetD8", (*d)->cuMemsetD8_v2(buffer.ptr, 0, std::max<uint64_t>(buffer.bytes, 1))))
    return e;
  // A device memset may return before it has finished. Non-blocking streams do not wait for the
  // default stream by themselves, so without this wait a kernel launched next could see old
  // contents.
  return check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(nullptr));
}

Result<DeviceBuffer, std::string> upload_device(const void* host, uint64_t bytes) {
  auto buffer = alloc_device(bytes);
  if (!buffer) return buffer;
  if (Status e = write_device_bytes(*buffer, host, bytes)) return err(std::move(*e));
  return buffer;
}

// Writes from the start of the buffer. The copy call may return once pageable host memory has been
// staged, before the data has reached the device, so the default stream is synchronized before
// success is reported.
Status write_device_bytes(const DeviceBuffer& buffer, const void* host, uint64_t bytes) {
  auto d = driver();
  if (!d) return std::move(d).error();
  if (Status e = bounds("write", bytes, 0, buffer.bytes)) return e;
  if (Status e = check_cuda("cuMemcpyHtoD", (*d)->cuMemcpyHtoD_v2(buffer.ptr, host, bytes))) return e;
  return check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(nullptr));
}

Status write_device_32(const DeviceBuffer& buffer, std::span<const uint32_t> values) {
  return write_device_bytes(buffer, values.data(), values.size() * 4);
}

// `offset` counts bytes, not elements: the third 64-bit value sits at offset 16. The same holds
// for the offsets of read_device_16 and read_device_32_at.
Status write_device_64(const DeviceBuffer& buffer, uint64_t offset, std::span<const uint64_t> values) {
  auto d = driver();
  if (!d) return std::move(d).error();
  const uint64_t bytes = values.size() * 8;
  if (Status e = bounds("write", bytes, offset, buffer.bytes)) return e;
  if (Status e = check_cuda("cuMemcpyHtoD", (*d)->cuMemcpyHtoD_v2(buffer.ptr + offset, values.data(), bytes))) return e;
  return check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(nullptr));
}

Status read_device_16(const DeviceBuffer& buffer, uint64_t offset, std::span<uint16_t> out) {
  return read_device(buffer, offset, out.data(), out.size() * 2);
}
Status read_device_32(const DeviceBuffer& buffer, std::span<uint32_t> out) {
  return read_device(buffer, 0, out.data(), out.size() * 4);
}
Status read_device_32_at(const DeviceBuffer& buffer, uint64_t offset, std::span<uint32_t> out) {
  return read_device(buffer, offset, out.data(), out.size() * 4);
}
Status read_device_64(const DeviceBuffer& buffer, std::span<uint64_t> out) {
  return read_device(buffer, 0, out.data(), out.size() * 8);
}

// The async copies and memset_async only queue work and check no lengths, as they get raw pointers
// without a size to compare. Both memory ranges must stay valid until the stream has passed the
// operation, and success here means only that it was queued.
Status copy_to_host_async(void* host, CUdeviceptr device, uint64_t bytes, CUstream stream) {
  return call("cuMemcpyDtoHAsync",
              [&](const DriverTable& d) { return d.cuMemcpyDtoHAsync_v2(host, device, bytes, stream); });
}
Status copy_to_device_async(CUdeviceptr device, const void* host, uint64_t bytes, CUstream stream) {
  return call("cuMemcpyHtoDAsync",
              [&](const DriverTable& d) { return d.cuMemcpyHtoDAsync_v2(device, host, bytes, stream); });
}
Status copy_device_async(CUdeviceptr destination, CUdeviceptr source, uint64_t bytes, CUstream stream) {
  return call("cuMemcpyDtoDAsync",
              [&](const DriverTable& d) { return d.cuMemcpyDtoDAsync_v2(destination, source, bytes, stream); });
}
Status memset_async(CUdeviceptr device, uint64_t bytes, CUstream stream) {
  return call("cuMemsetD8Async", [&](const DriverTable& d) { return d.cuMemsetD8Async(device, 0, bytes, stream); });
}

Result<PinnedBuffer, std::string> alloc_pinned(uint64_t bytes) {
  PELK_DRIVER_OR_RETURN(d);
  void* p = nullptr;
  PELK_CHECK("cuMemHostAlloc", d.cuMemHostAlloc(&p, std::max<uint64_t>(bytes, 1), 0));
  return PinnedBuffer(p, bytes);
}

// Differs from alloc_pinned only in the flag given to the driver; size handling and release are
// the same.
Result<PinnedBuffer, std::string> alloc_pinned_mapped(uint64_t bytes) {
  PELK_DRIVER_OR_RETURN(d);
  void* p = nullptr;
  PELK_CHECK("cuMemHostAlloc", d.cuMemHostAlloc(&p, std::max<uint64_t>(bytes, 1), 2));
  return PinnedBuffer(p, bytes);
}

Result<Stream, std::string> create_stream() {
  PELK_DRIVER_OR_RETURN(d);
  CUstream s = nullptr;
  // Non-blocking streams do not synchronize implicitly with the default stream, so order between
  // the two has to be made explicitly.
  PELK_CHECK("cuStreamCreate", d.cuStreamCreate(&s, kStreamNonBlocking));
  return Stream(s);
}

Result<Event, std::string> create_event() {
  PELK_DRIVER_OR_RETURN(d);
  CUevent e = nullptr;
  PELK_CHECK("cuEventCreate", d.cuEventCreate(&e, 0));
  return Event(e);
}

// Marks a point in the stream: the event completes once the work queued before it is done.
Status record_event(const Event& event, CUstream stream) {
  return call("cuEventRecord", [&](const DriverTable& d) { return d.cuEventRecord(event.handle, stream); });
}

// From here until end_capture, work put on the stream is recorded into a graph instead of being
// run.
Status begin_capture(CUstream stream) {
  return call("cuStreamBeginCapture",
              [&](const DriverTable& d) { return d.cuStreamBeginCapture_v2(stream, kCaptureModeRelaxed); });
}

// `enqueued` is the outcome of the calls made during capture. The capture is ended even if one of
// them failed, since the stream would otherwise stay in capture mode. When both failed, the error
// from `enqueued` is returned, as the earlier cause.
Result<CudaGraph, std::string> end_capture(CUstream stream, Status enqueued) {
  PELK_DRIVER_OR_RETURN(d);
  CUgraph graph = nullptr;
  Status ended = check_cuda("cuStreamEndCapture", d.cuStreamEndCapture(stream, &graph));
  if (enqueued || ended) {
    if (graph) d.cuGraphDestroy(graph);
    return err(std::move(enqueued ? *enqueued : *ended));
  }
  CUgraphExec exec = nullptr;
  // No CudaGraph owns the graph yet, so a failed instantiation has to destroy it by hand. From
  // `present = true` on, the owner releases both handles.
  if (Status e = check_cuda("cuGraphInstantiate", d.cuGraphInstantiateWithFlags(&exec, graph, 0))) {
    d.cuGraphDestroy(graph);
    return err(std::move(*e));
  }
  CudaGraph g;
  g.present = true;
  g.graph = graph;
  g.exec = exec;
  return g;
}

Status launch_graph(const CudaGraph& graph, CUstream stream) {
  return call("cuGraphLaunch", [&](const DriverTable& d) { return d.cuGraphLaunch(graph.exec, stream); });
}

// The pending fields are reset before the wait, so they hold 0 and 2 even when the synchronization
// fails.
Status sync_engine_stream(uint64_t& pending_steps, uint8_t& pending_state, CUstream stream) {
  pending_steps = 0;
  pending_state = 2;
  return call("cuStreamSynchronize", [&](const DriverTable& d) { return d.cuStreamSynchronize(stream); });
}

std::string gpu_memory_or_zero(const Device& device, uint64_t weight_bytes, std::string_view layout,
                               uint64_t state_bytes) {
  uint64_t free_bytes = 0, total = 0;
  // A failed query is not an error here: both figures stay 0 and the line reads 0.00 of 0.00 GiB
  // in use.
  if (auto m = get_mem_info()) std::tie(free_bytes, total) = *m;
  constexpr double gib = 1073741824.0;
  // Guards the unsigned subtraction, which would wrap to a huge number if free exceeded total.
  uint64_t used = total >= free_bytes ? total - free_bytes : 0;
  char figures[256];
  std::snprintf(figures, sizeof figures, "weights %.3f GiB (layout %.*s), states and workspaces %.3f GiB, %.2f of %.2f GiB in use",
                double(weight_bytes) / gib, int(layout.size()), layout.data(), double(state_bytes) / gib,
                double(used) / gib, double(total) / gib);
  return device.name + " (sm_" + std::to_string(device.major) + std::to_string(device.minor) + "): " + figures;
}

// ---- kernels ----------------------------------------------------------------------------------

const char* const kNoKernelsMessage =
    "this build has no CUDA kernels (it was built without nvcc: set NVCC or CUDA_HOME and build again)";

std::span<const unsigned char> kernel_image() {
  // An undefined weak symbol has a null address, so a build without the image object yields an
  // empty span. Otherwise the length is the distance between the two symbols.
  if (!pelk_kernel_image || !pelk_kernel_image_end) return {};
  return {pelk_kernel_image, size_t(pelk_kernel_image_end - pelk_kernel_image)};
}

namespace {

// Keyed by the numeric value of the function handle, which is what timed_launch has at hand.
struct CensusMap {
  std::map<uint64_t, CensusEntry> entries;
};
PoisonLock<CensusMap>& census() {
  static PoisonLock<CensusMap> c;
  return c;
}
// Read on each launch without taking the census lock, so launches stay cheap while no census runs.
std::atomic<bool> census_switch{false};

// The events of this thread's timed launches, made by its first one.
struct KernelTimer {
  CUevent start = nullptr;
  CUevent stop = nullptr;
  ~KernelTimer() {
    // Testing `start` alone is enough, because timed_launch stores both events together or
    // neither.
    if (!start) return;
    if (const DriverTable* d = loaded_driver()) {
      d->cuEventDestroy_v2(start);
      d->cuEventDestroy_v2(stop);
    }
  }
};
thread_local KernelTimer tls_timer;

Status timed_launch(const DriverTable& d, CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t bx,
                    uint32_t by, uint32_t bz, uint32_t shared, CUstream stream, LaunchArgs& args) {
  KernelTimer& t = tls_timer;
  // The events are kept in locals until both exist. If the second creation fails, the first is
  // destroyed and the next launch tries again from the beginning.
  if (!t.start) {
    CUevent a = nullptr, b = nullptr;
    if (Status e = check_cuda("cuEventCreate", d.cuEventCreate(&a, 0))) return e;
    if (Status e = check_cuda("cuEventCreate", d.cuEventCreate(&b, 0))) {
      d.cuEventDestroy_v2(a);
      return e;
    }
    t.start = a;
    t.stop = b;
  }
  if (Status e = check_cuda("cuEventRecord", d.cuEventRecord(t.start, stream))) return e;
  if (Status e = check_cuda("cuLaunchKernel",
                            d.cuLaunchKernel(kernel, gx, gy, gz, bx, by, bz, shared, stream, args.data(), nullptr)))
    return e;
  if (Status e = check_cuda("cuEventRecord", d.cuEventRecord(t.stop, stream))) return e;
  // The host waits for this kernel before returning, as the elapsed time can be read only after
  // both events have completed. Launches therefore no longer overlap with host work, and a run
  // under the census is slower than a normal one.
  if (Status e = check_cuda("cuEventSynchronize", d.cuEventSynchronize(t.stop))) return e;
  float ms = 0;
  if (Status e = check_cuda("cuEventElapsedTime", d.cuEventElapsedTime(&ms, t.start, t.stop))) return e;
  auto guard = census().lock();
  if (!guard) return std::nullopt;  // poisoned: the kernel ran, nothing is recorded
  // Only handles registered by get_kernel are counted; others run untallied. The driver reports
  // milliseconds, so 0.25 ms adds 250 us.
  auto it = (*guard)->entries.find(reinterpret_cast<uint64_t>(kernel));
  if (it != (*guard)->entries.end()) {
    it->second.launches += 1;
    it->second.total_us += double(ms) * 1000.0;
  }
  return std::nullopt;
}

// Prints the fewest digits that read back as the same value, without an exponent: 3.0 gives 3 and
// 2.5 gives 2.5.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Output longer than 255 characters is cut off. The values go through C varargs, so each must
// match its format specifier, and strings must be passed as char pointers.
std::string printed(const char* format, auto... values) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, values...);
  return buf;
}

std::vector<std::string> census_lines(const std::vector<CensusEntry>& entries, uint64_t count, const char* unit) {
  std::vector<std::string> lines;
  // A count of 0 is treated as 1 to avoid dividing by zero. With 10 steps, a kernel with 20
  // launches and 500 us in total shows 2.0 a step, 25.00 us each and 50.0 us a step.
  double per = double(std::max<uint64_t>(count, 1));
  for (const CensusEntry& e : entries) {
    double each = e.launches ? e.total_us / double(e.launches) : 0.0;
    lines.push_back(printed("  %-28s %6.1f a %s %7.2f us each %7.1f us a %s", e.name.c_str(), double(e.launches) / per,
                            unit, each, e.total_us / per, unit));
  }
  return lines;
}

}  // namespace

Result<CUfunction, std::string> get_kernel(CUmodule module, std::string_view name) {
  // Tested before the driver is asked for, so a build without kernels reports that cause and not a
  // load error.
  if (!module) return err(std::string(kNoKernelsMessage));
  std::string cname(name);
  PELK_DRIVER_OR_RETURN(d);
  CUfunction f = nullptr;
  PELK_CHECK(cname, d.cuModuleGetFunction(&f, module, cname.c_str()));
  auto guard = census().lock();
  // Unlike timed_launch, a lookup fails on a poisoned census. Looking up the same function again
  // keeps its entry and counts, because try_emplace leaves an existing key alone.
  if (!guard) return err(std::string("the kernel census is poisoned"));
  (*guard)->entries.try_emplace(reinterpret_cast<uint64_t>(f), CensusEntry{cname, 0, 0.0});
  return f;
}

// Returns once the launch is queued, unless the census is on, in which case it waits for the
// kernel. Kernels replayed through launch_graph do not pass here and are not counted.
Status launch_kernel(CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t gz, uint32_t bx, uint32_t by, uint32_t bz,
                     uint32_t shared_bytes, CUstream stream, LaunchArgs& args) {
  auto d = driver();
  if (!d) return std::move(d).error();
  if (census_switch.load(std::memory_order_relaxed))
    return timed_launch(**d, kernel, gx, gy, gz, bx, by, bz, shared_bytes, stream, args);
  return check_cuda("cuLaunchKernel",
                    (*d)->cuLaunchKernel(kernel, gx, gy, gz, bx, by, bz, shared_bytes, stream, args.data(), nullptr));
}

// Needed before launching with more dynamic shared memory than the default limit, otherwise the
// driver rejects the launch.
Status set_kernel_max_shared(CUfunction kernel, uint32_t bytes) {
  return call("cuFuncSetAttribute",
              [&](const DriverTable& d) { return d.cuFuncSetAttribute(kernel, kFuncAttrMaxDynamicShared, int(bytes)); });
}

Result<TileKernel, std::string> load_tile_kernel(const Device& device, const TileRow& row) {
  auto f = get_kernel(device.module, row.name);
  if (!f) return err(std::move(f).error());
  TileKernel t;
  t.name = row.name;
  t.kernel = *f;
  t.rows = row.rows;
  t.cols = row.cols;
  t.depth = row.depth;
  t.threads = row.threads;
  // Two bytes per element for rows + cols vectors of length depth, once per stage. With 2 stages,
  // 128 rows, 128 columns and depth 64 that is 2 * 2 * 256 * 64 = 65536 bytes.
  t.shared_bytes = 2 * row.stages * (row.rows + row.cols) * row.depth;
  if (Status e = set_kernel_max_shared(t.kernel, t.shared_bytes)) return err(std::move(*e));
  return t;
}

// Keeps the order of the table. One failing row fails the whole load, and no partial list is
// returned.
Result<std::vector<TileKernel>, std::string> load_tile_kernels(const Device& device, std::span<const TileRow> table) {
  std::vector<TileKernel> tiles;
  for (const TileRow& row : table) {
    auto t = load_tile_kernel(device, row);
    if (!t) return err(std::move(t).error());
    tiles.push_back(std::move(*t));
  }
  return tiles;
}

// Zeroes the counts but keeps the entries, since kernels already looked up would otherwise go
// unrecorded. The switch is turned on last, so launches that see it on add to cleared counts.
void reset_kernel_census() {
  if (auto guard = census().lock()) {
    for (auto& [handle, e] : (*guard)->entries) {
      e.launches = 0;
      e.total_us = 0.0;
    }
  }
  census_switch = true;
}

// Leaves the counts in place; only reset_kernel_census clears them. Kernels that were not launched
// are left out, the costliest come first, and equal times keep the map's handle order. A poisoned
// census gives an empty list.
std::vector<CensusEntry> take_kernel_census() {
  census_switch = false;
  std::vector<CensusEntry> out;
  auto guard = census().lock();
  if (!guard) return out;
  for (const auto& [handle, e] : (*guard)->entries)
    if (e.launches > 0) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const CensusEntry& a, const CensusEntry& b) { return a.total_us > b.total_us; });
  return out;
}

bool kernel_census_on() { return census_switch.load(std::memory_order_relaxed); }

std::vector<std::string> census_report_steps(const std::vector<CensusEntry>& entries, uint64_t steps) {
  double total = 0, launches = 0, per = double(std::max<uint64_t>(steps, 1));
  for (const CensusEntry& e : entries) {
    total += e.total_us;
    launches += double(e.launches);
  }
  // Launches per step are printed unrounded, so 25 launches in 10 steps show as 2.5;
  // census_report_passes rounds them to a whole number.
  std::vector<std::string> lines{"kernel census: " + std::to_string(steps) + " steps, " + printed("%.0f", total / per) +
                                 " us a step in " + shortest(launches / per) + " launches a step (each timed alone)"};
  for (std::string& l : census_lines(entries, steps, "step")) lines.push_back(std::move(l));
  return lines;
}

std::vector<std::string> census_report_passes(const std::vector<CensusEntry>& entries, uint64_t passes,
                                              double tokens_per_pass) {
  double total = 0, launches = 0, per = double(std::max<uint64_t>(passes, 1));
  for (const CensusEntry& e : entries) {
    total += e.total_us;
    launches += double(e.launches);
  }
  std::vector<std::string> lines{printed("kernel census: %llu passes (%.2f tokens a pass), %.0f us a pass in %.0f launches a pass (each timed alone)",
                                         (unsigned long long)passes, tokens_per_pass, total / per, launches / per)};
  for (std::string& l : census_lines(entries, passes, "pass")) lines.push_back(std::move(l));
  return lines;
}

// The throw unwinds the guard while an exception is in flight, and the catch keeps that exception
// from the caller. lock_anyway is used in place of lock, whose result can be empty.
void poison_kernel_census_for_test() {
  try {
    auto guard = census().lock_anyway();
    throw 0;
  } catch (int) {
  }
}

}  // namespace pelk
