// The GPU as the engine sees it: the opened device with its stream and kernel module, owned device
// and page-locked memory, events and captured graphs, the copy family, and the kernels of the
// embedded image (lookup, launch, the optional per-kernel census).
//
// Every operation returns its value or the driver's error text (gpu/ffi.h); when the driver failed to
// load, that load error. Releases ignore the driver's result and do nothing without a driver.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/ffi.h"

namespace pelk {

// Nothing on success, else the error text.
using Status = std::optional<std::string>;

// ---- owned records ----------------------------------------------------------------------------

// An owned device allocation; `bytes` is the size asked for (the allocation holds at least 1 byte).
struct DeviceBuffer {
  CUdeviceptr ptr = 0;
  uint64_t bytes = 0;

  DeviceBuffer() = default;
  DeviceBuffer(CUdeviceptr p, uint64_t b) : ptr(p), bytes(b) {}
  DeviceBuffer(DeviceBuffer&& o) noexcept : ptr(std::exchange(o.ptr, 0)), bytes(o.bytes) {}
  DeviceBuffer& operator=(DeviceBuffer&& o) noexcept;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer();
};

// Owned page-locked host memory (flags 0).
struct PinnedBuffer {
  void* ptr = nullptr;
  uint64_t bytes = 0;

  PinnedBuffer() = default;
  PinnedBuffer(void* p, uint64_t b) : ptr(p), bytes(b) {}
  PinnedBuffer(PinnedBuffer&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)), bytes(o.bytes) {}
  PinnedBuffer& operator=(PinnedBuffer&& o) noexcept;
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;
  ~PinnedBuffer();
};

// An owned stream other than the device's, created non-blocking.
struct Stream {
  CUstream handle = nullptr;

  Stream() = default;
  explicit Stream(CUstream h) : handle(h) {}
  Stream(Stream&& o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();
};

// An owned event, created with flags 0 (timing enabled).
struct Event {
  CUevent handle = nullptr;

  Event() = default;
  explicit Event(CUevent h) : handle(h) {}
  Event(Event&& o) noexcept : handle(std::exchange(o.handle, nullptr)) {}
  Event& operator=(Event&& o) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();
};

// Two events used together; dropped first, then second.
struct EventPair {
  Event first;
  Event second;
  ~EventPair() { first = Event(); }
};

// A captured and instantiated graph; released only when present.
struct CudaGraph {
  bool present = false;
  CUgraph graph = nullptr;
  CUgraphExec exec = nullptr;

  CudaGraph() = default;
  CudaGraph(CudaGraph&& o) noexcept
      : present(std::exchange(o.present, false)), graph(o.graph), exec(o.exec) {}
  CudaGraph& operator=(CudaGraph&& o) noexcept;
  CudaGraph(const CudaGraph&) = delete;
  CudaGraph& operator=(const CudaGraph&) = delete;
  ~CudaGraph();
};

// The opened GPU; lives until the process ends (its context, stream and module are never released).
struct Device {
  std::string name;
  int32_t major = 0;
  int32_t minor = 0;
  uint64_t total_memory = 0;
  CUstream stream = nullptr;
  CUmodule module = nullptr;  // null in a build that carries no kernel image
  int32_t ordinal = 0;
  int32_t sm_count = 0;
};

// ---- device and memory ------------------------------------------------------------------------

Result<Device, std::string> open_device(int32_t ordinal);
Status sync_stream(const Device& device);
// (free bytes, total bytes) of the current context's device.
Result<std::pair<uint64_t, uint64_t>, std::string> get_mem_info();
Result<std::pair<uint64_t, uint64_t>, std::string> gpu_memory_status();

Result<DeviceBuffer, std::string> alloc_device(uint64_t bytes);
Result<DeviceBuffer, std::string> alloc_device_zeroed(uint64_t bytes);
// Allocates each (buffer, bytes, zeroed) in order (an empty one still gets a byte of its own, but its
// record says 0); the first failure is the error, and the buffers made before it stay with their
// owner, which releases them.
Status alloc_device_list(std::initializer_list<std::tuple<DeviceBuffer*, uint64_t, bool>> list);
// rows x cols elements of 2 bytes.
Result<DeviceBuffer, std::string> alloc_device_2d(uint64_t rows, uint64_t cols);
Status zero_device(const DeviceBuffer& buffer);
Result<DeviceBuffer, std::string> upload_device(const void* host, uint64_t bytes);

// Synchronous host writes and reads, refused when they would pass the buffer's end.
Status write_device_bytes(const DeviceBuffer& buffer, const void* host, uint64_t bytes);
Status write_device_32(const DeviceBuffer& buffer, std::span<const uint32_t> values);
// n 64-bit values at a byte offset; a write past the end is refused before any copy.
Status write_device_64(const DeviceBuffer& buffer, uint64_t offset, std::span<const uint64_t> values);
Status read_device_16(const DeviceBuffer& buffer, uint64_t offset, std::span<uint16_t> out);
Status read_device_32(const DeviceBuffer& buffer, std::span<uint32_t> out);
Status read_device_32_at(const DeviceBuffer& buffer, uint64_t offset, std::span<uint32_t> out);
Status read_device_64(const DeviceBuffer& buffer, std::span<uint64_t> out);

// Work enqueued on a stream; the caller synchronises.
Status copy_to_host_async(void* host, CUdeviceptr device, uint64_t bytes, CUstream stream);
Status copy_to_device_async(CUdeviceptr device, const void* host, uint64_t bytes, CUstream stream);
Status copy_device_async(CUdeviceptr destination, CUdeviceptr source, uint64_t bytes, CUstream stream);
Status memset_async(CUdeviceptr device, uint64_t bytes, CUstream stream);

Result<PinnedBuffer, std::string> alloc_pinned(uint64_t bytes);
// Page-locked host memory mapped into the device's address space (flags 2).
Result<PinnedBuffer, std::string> alloc_pinned_mapped(uint64_t bytes);
Result<Stream, std::string> create_stream();
Result<Event, std::string> create_event();
Status record_event(const Event& event, CUstream stream);

// Releases under the names the engine's code uses.
void free_pinned_host(PinnedBuffer& buffer);
void destroy_event(Event& event);
inline void drop_event(Event& event) { destroy_event(event); }
void drop_event_pair(EventPair& pair);
void drop_graph(CudaGraph& graph);
void drop_device_buffer(std::optional<DeviceBuffer>& buffer);
void free_device_if(bool present, CUdeviceptr ptr);
void drop_device_ptr(CUdeviceptr ptr);

// Graph capture as every engine makes it: relaxed capture of the work `enqueue` puts on the
// stream, then instantiation with flags 0. A failure of `enqueue` still ends the capture.
template <class F>
Result<CudaGraph, std::string> capture_graph(CUstream stream, F&& enqueue);
Status begin_capture(CUstream stream);
Result<CudaGraph, std::string> end_capture(CUstream stream, Status enqueued);
Status launch_graph(const CudaGraph& graph, CUstream stream);

// The Gemma 4 engine's wait for its stream: its pending step is cleared first (count 0, state 2:
// none), then the stream is synchronised.
Status sync_engine_stream(uint64_t& pending_steps, uint8_t& pending_state, CUstream stream);

// The offloaded-pack runner's GPU line: "{name} (sm_{major}{minor}): weights {:.3} GiB (layout {}),
// states and workspaces {:.3} GiB, {used:.2} of {total:.2} GiB in use"; without memory figures 0 of 0.
std::string gpu_memory_or_zero(const Device& device, uint64_t weight_bytes, std::string_view layout,
                               uint64_t state_bytes);

// ---- kernels ----------------------------------------------------------------------------------

// The embedded kernel image (the fat binary), or an empty span in a build without one.
std::span<const unsigned char> kernel_image();

extern const char* const kNoKernelsMessage;

// One address per kernel parameter, each pointing at the argument's value.
using LaunchArgs = std::vector<void*>;

Result<CUfunction, std::string> get_kernel(CUmodule module, std::string_view name);
Status launch_kernel(CUfunction kernel, uint32_t grid_x, uint32_t grid_y, uint32_t grid_z, uint32_t block_x,
                     uint32_t block_y, uint32_t block_z, uint32_t shared_bytes, CUstream stream, LaunchArgs& args);
Status set_kernel_max_shared(CUfunction kernel, uint32_t bytes);

// A GEMM tile kernel's table row and the kernel after lookup.
struct TileRow {
  const char* name;
  uint32_t rows, cols, depth, threads, stages;
};
struct TileKernel {
  std::string name;
  CUfunction kernel = nullptr;
  uint32_t rows = 0, cols = 0, depth = 0, threads = 0;
  uint32_t shared_bytes = 0;  // 2 x stages x (rows + cols) x depth
};
Result<TileKernel, std::string> load_tile_kernel(const Device& device, const TileRow& row);
Result<std::vector<TileKernel>, std::string> load_tile_kernels(const Device& device, std::span<const TileRow> table);

// The kernel census: per kernel launches and total microseconds, each launch timed alone.
struct CensusEntry {
  std::string name;
  uint64_t launches = 0;
  double total_us = 0;
};
void reset_kernel_census();
std::vector<CensusEntry> take_kernel_census();
bool kernel_census_on();
// The report lines: per step ("layer-by-layer") or per pass (generate runs; tokens a pass).
std::vector<std::string> census_report_steps(const std::vector<CensusEntry>& entries, uint64_t steps);
std::vector<std::string> census_report_passes(const std::vector<CensusEntry>& entries, uint64_t passes,
                                              double tokens_per_pass);

// For tests: marks the census poisoned, as a holder that ended abnormally would.
void poison_kernel_census_for_test();

template <class F>
Result<CudaGraph, std::string> capture_graph(CUstream stream, F&& enqueue) {
  if (Status s = begin_capture(stream)) return err(std::move(*s));
  return end_capture(stream, enqueue());
}

}  // namespace pelk
