/*
 * Reaches the CUDA driver through dlopen rather than by linking to it, and builds kernel launch, a
 * copy to the host and two queries on it. Every public function first takes the table of entry
 * points that driver() fills once per process. launch also keeps a map from context to loaded
 * module and resolved kernels, shared by all threads under one mutex. Callers need no setup call,
 * since modules and kernels are looked up on first use.
 */
#include "gpulib/device.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "gpulib/kv_codec.h"

// The kernel image, embedded when the library is built with nvcc; absent otherwise.
extern "C" const unsigned char pelk_gpulib_image[] __attribute__((weak));

namespace pelk::gpulib {
namespace {

using CUresult = int;
// Entry points found by name. `ok` covers only the three a launch needs, so users of the others
// test them for null even when it is true.
struct Driver {
  CUresult (*module_load_data)(void**, const void*) = nullptr;
  CUresult (*module_get_function)(void**, void*, const char*) = nullptr;
  CUresult (*launch_kernel)(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, void*,
                            void**, void**) = nullptr;
  CUresult (*ctx_get_current)(void**) = nullptr;   // optional
  CUresult (*ctx_get_device)(int*) = nullptr;      // optional
  CUresult (*driver_get_version)(int*) = nullptr;
  CUresult (*copy_to_host_async)(void*, uint64_t, size_t, void*) = nullptr;
  CUresult (*stream_synchronize)(void*) = nullptr;
  bool ok = false;
};

const Driver& driver() {
  static Driver d;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    // Returning here still completes the once flag, so a failed load is not tried again in this
    // process.
    if (!h) return;
    auto sym = [&](const char* n) { return dlsym(h, n); };
    d.module_load_data = reinterpret_cast<decltype(d.module_load_data)>(sym("cuModuleLoadData"));
    d.module_get_function = reinterpret_cast<decltype(d.module_get_function)>(sym("cuModuleGetFunction"));
    d.launch_kernel = reinterpret_cast<decltype(d.launch_kernel)>(sym("cuLaunchKernel"));
    d.ctx_get_current = reinterpret_cast<decltype(d.ctx_get_current)>(sym("cuCtxGetCurrent"));
    d.ctx_get_device = reinterpret_cast<decltype(d.ctx_get_device)>(sym("cuCtxGetDevice"));
    d.driver_get_version = reinterpret_cast<decltype(d.driver_get_version)>(sym("cuDriverGetVersion"));
    d.copy_to_host_async = reinterpret_cast<decltype(d.copy_to_host_async)>(sym("cuMemcpyDtoHAsync_v2"));
    d.stream_synchronize = reinterpret_cast<decltype(d.stream_synchronize)>(sym("cuStreamSynchronize"));
    d.ok = d.module_load_data && d.module_get_function && d.launch_kernel;
  });
  return d;
}

// Loaded modules and resolved kernels, per context.
struct Loaded {
  void* module = nullptr;
  std::map<std::string, void*> kernels;
};
std::mutex loaded_mutex;
// Guarded by loaded_mutex. A module belongs to the context it was loaded in, hence one entry per
// context.
std::map<void*, Loaded> loaded;

}  // namespace

int32_t launch(const char* kernel, unsigned grid_x, unsigned grid_y, unsigned block_x, void* stream, void** args) {
  const Driver& d = driver();
  if (!d.ok) return kv::kDriverFailed;
  // A weak symbol that nothing defines has a null address.
  if (!pelk_gpulib_image) return kv::kNoImage;
  void* ctx = nullptr;
  // Without this entry point ctx stays null and all launches share the map entry of the null key.
  if (d.ctx_get_current && d.ctx_get_current(&ctx) != 0) return kv::kDriverFailed;
  void* fn = nullptr;
  {
    // Held over both load and lookup, so two threads cannot load the same module twice; it is
    // released before the launch.
    std::lock_guard<std::mutex> lock(loaded_mutex);
    Loaded& l = loaded[ctx];
    if (!l.module) {
      CUresult r = d.module_load_data(&l.module, pelk_gpulib_image);
      if (r != 0) {
        // Left null so that the next launch in this context tries the load again.
        l.module = nullptr;
        return r == 209 ? kv::kNoImage : kv::kDriverFailed;  // 209: no binary for this GPU
      }
    }
    auto it = l.kernels.find(kernel);
    if (it == l.kernels.end()) {
      if (d.module_get_function(&fn, l.module, kernel) != 0) return kv::kNoImage;
      l.kernels.emplace(kernel, fn);
    } else {
      fn = it->second;
    }
  }
  // Tested after the lookup, so an empty launch still reports a missing image or kernel.
  if (grid_x == 0 || grid_y == 0) return kv::kOk;
  // kOk means the kernel was queued on the stream, not that it has finished.
  return d.launch_kernel(fn, grid_x, grid_y, 1, block_x, 1, 1, 0, stream, args, nullptr) == 0 ? kv::kOk
                                                                                               : kv::kDriverFailed;
}

int32_t copy_to_host(void* dst, const void* src, uint64_t bytes, void* stream) {
  const Driver& d = driver();
  if (!d.ok || !d.copy_to_host_async || !d.stream_synchronize) return kv::kDriverFailed;
  CUresult copied = d.copy_to_host_async(dst, (uint64_t)(uintptr_t)src, bytes, stream);
  if (copied != 0 && copied != 1) return kv::kDriverFailed;
  // Waits even when the driver refused the copy, because kernels queued earlier may still be
  // writing what memcpy reads below.
  if (d.stream_synchronize(stream) != 0) return kv::kDriverFailed;
  // 1 (invalid value): memory the driver does not count as its own but that the device writes,
  // which on a device that works in host memory is host memory; it is read as such.
  if (copied == 1) std::memcpy(dst, src, bytes);
  return kv::kOk;
}

int32_t current_device(int32_t* ordinal) {
  const Driver& d = driver();
  int dev = 0;
  // Without the entry point the ordinal is 0 with kOk; on a failed query *ordinal stays untouched.
  if (d.ctx_get_device && d.ctx_get_device(&dev) != 0) return kv::kDriverFailed;
  *ordinal = dev;
  return kv::kOk;
}

int32_t driver_version() {
  const Driver& d = driver();
  int v = 0;
  if (!d.driver_get_version || d.driver_get_version(&v) != 0) return 0;
  return v;
}

}  // namespace pelk::gpulib
