// The CUDA driver, opened at run time: one process-wide table of the 47 entry points the engine
// calls, loaded on first use, and the driver's result codes turned into the engine's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace pelk {

// The driver's types, as the driver's C interface documents them.
using CUresult = int32_t;
using CUdevice = int32_t;
using CUdeviceptr = uint64_t;
using CUcontext = struct CUctx_st*;
using CUstream = struct CUstream_st*;
using CUevent = struct CUevent_st*;
using CUmodule = struct CUmod_st*;
using CUfunction = struct CUfunc_st*;
using CUgraph = struct CUgraph_st*;
using CUgraphExec = struct CUgraphExec_st*;

// The code cuEventQuery returns while the recorded work is still running, so it is an answer and
// not a failure. check_cuda treats any non-zero code as an error and would turn it into text, so a
// polling caller has to compare against this value first.
constexpr CUresult kCudaNotReady = 600;
// Flag for cuStreamCreate. Such a stream does not synchronise implicitly with the context's
// default stream, so any ordering between the two has to be made explicitly, with events or a
// wait.
constexpr int kStreamNonBlocking = 1;
// Mode for cuStreamBeginCapture_v2. Relaxed capture does not forbid the driver calls that the
// stricter modes reject as potentially unsafe while a capture is open, such as a memory allocation
// made by the capturing thread.
constexpr int kCaptureModeRelaxed = 2;
// Attribute for cuDeviceGetAttribute: the major part of the compute capability, the 8 in sm_86.
constexpr int kAttrComputeMajor = 75;
// The minor part, the 6 in sm_86; it means little without the major part beside it.
constexpr int kAttrComputeMinor = 76;
// Attribute for cuDeviceGetAttribute: how many streaming multiprocessors the device has.
constexpr int kAttrMultiprocessors = 16;
// Attribute for cuFuncSetAttribute: the most dynamic shared memory, in bytes, that a launch of the
// function may request. The driver's default limit is 48 KiB (49152 bytes), so a larger request
// fails unless this is raised before the launch. By the TileKernel formula, 3 stages of 128 rows,
// 256 cols and depth 64 need 2 x 3 x 384 x 64 = 147456 bytes, well past the default.
constexpr int kFuncAttrMaxDynamicShared = 8;

// X(slot symbol, function signature), in slot order: the order of resolution and storage.
#define PELK_DRIVER_SLOTS(X)                                                                           \
  X(cuInit, CUresult(unsigned))                                                                    \
  X(cuDriverGetVersion, CUresult(int*))                                                            \
  X(cuDeviceGet, CUresult(CUdevice*, int))                                                         \
  X(cuDeviceGetCount, CUresult(int*))                                                              \
  X(cuDeviceGetName, CUresult(char*, int, CUdevice))                                               \
  X(cuDeviceGetAttribute, CUresult(int*, int, CUdevice))                                           \
  X(cuDeviceTotalMem_v2, CUresult(size_t*, CUdevice))                                              \
  X(cuDevicePrimaryCtxRetain, CUresult(CUcontext*, CUdevice))                                      \
  X(cuDevicePrimaryCtxRelease_v2, CUresult(CUdevice))                                              \
  X(cuCtxSetCurrent, CUresult(CUcontext))                                                          \
  X(cuCtxSynchronize, CUresult())                                                                  \
  X(cuMemGetInfo_v2, CUresult(size_t*, size_t*))                                                   \
  X(cuMemAlloc_v2, CUresult(CUdeviceptr*, size_t))                                                 \
  X(cuMemFree_v2, CUresult(CUdeviceptr))                                                           \
  X(cuMemcpyHtoD_v2, CUresult(CUdeviceptr, const void*, size_t))                                   \
  X(cuMemcpyHtoDAsync_v2, CUresult(CUdeviceptr, const void*, size_t, CUstream))                    \
  X(cuMemcpyDtoH_v2, CUresult(void*, CUdeviceptr, size_t))                                         \
  X(cuMemcpyDtoHAsync_v2, CUresult(void*, CUdeviceptr, size_t, CUstream))                          \
  X(cuMemcpyDtoDAsync_v2, CUresult(CUdeviceptr, CUdeviceptr, size_t, CUstream))                    \
  X(cuMemsetD8_v2, CUresult(CUdeviceptr, unsigned char, size_t))                                   \
  X(cuMemsetD8Async, CUresult(CUdeviceptr, unsigned char, size_t, CUstream))                       \
  X(cuMemHostAlloc, CUresult(void**, size_t, unsigned))                                            \
  X(cuMemHostRegister_v2, CUresult(void*, size_t, unsigned))                                       \
  X(cuMemHostUnregister, CUresult(void*))                                                          \
  X(cuMemFreeHost, CUresult(void*))                                                                \
  X(cuStreamCreate, CUresult(CUstream*, unsigned))                                                 \
  X(cuStreamDestroy_v2, CUresult(CUstream))                                                        \
  X(cuStreamSynchronize, CUresult(CUstream))                                                       \
  X(cuStreamBeginCapture_v2, CUresult(CUstream, int))                                              \
  X(cuStreamEndCapture, CUresult(CUstream, CUgraph*))                                              \
  X(cuGraphInstantiateWithFlags, CUresult(CUgraphExec*, CUgraph, unsigned long long))              \
  X(cuGraphLaunch, CUresult(CUgraphExec, CUstream))                                                \
  X(cuGraphExecDestroy, CUresult(CUgraphExec))                                                     \
  X(cuGraphDestroy, CUresult(CUgraph))                                                             \
  X(cuEventCreate, CUresult(CUevent*, unsigned))                                                   \
  X(cuEventRecord, CUresult(CUevent, CUstream))                                                    \
  X(cuEventRecordWithFlags, CUresult(CUevent, CUstream, unsigned))                                 \
  X(cuEventQuery, CUresult(CUevent))                                                               \
  X(cuStreamWaitEvent, CUresult(CUstream, CUevent, unsigned))                                      \
  X(cuEventSynchronize, CUresult(CUevent))                                                         \
  X(cuEventElapsedTime, CUresult(float*, CUevent, CUevent))                                        \
  X(cuEventDestroy_v2, CUresult(CUevent))                                                          \
  X(cuModuleLoadData, CUresult(CUmodule*, const void*))                                            \
  X(cuModuleGetFunction, CUresult(CUfunction*, CUmodule, const char*))                             \
  X(cuFuncSetAttribute, CUresult(CUfunction, int, int))                                            \
  X(cuLaunchKernel, CUresult(CUfunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, \
                                 unsigned, CUstream, void**, void**))                                  \
  X(cuGetErrorString, CUresult(CUresult, const char**))

// One typed pointer per slot. The fields start null, and driver() hands a table out only after all
// of them were resolved and cuInit succeeded, so code holding a table from driver() can call
// through it without null checks.
struct DriverTable {
// The slot list gives plain function types, which cannot be data members, so each is made a
// pointer: cuInit becomes CUresult (*cuInit)(unsigned). The field name doubles as the exported
// symbol looked up at load, so a suffix such as _v2 must stay. The lookup goes by name alone and
// the result is cast, so a signature that differs from the driver's compiles and then misbehaves
// when called.
#define PELK_DRIVER_FIELD(symbol, signature) std::add_pointer_t<signature> symbol = nullptr;
  PELK_DRIVER_SLOTS(PELK_DRIVER_FIELD)
#undef PELK_DRIVER_FIELD
};

// Kept by hand and must equal the number of entries in PELK_DRIVER_SLOTS. If it is too small, the
// initialiser of kDriverSymbols no longer compiles; if it is too large, the array compiles with
// null names at its end.
constexpr size_t kDriverSlotCount = 47;

// The symbols in slot order.
extern const char* const kDriverSymbols[kDriverSlotCount];

// The table, loaded by the first call in the process (once, whatever the threads); or a copy of
// the load error: "no CUDA driver ({dlerror text})", "libcuda.so.1: no {symbol}" or
// "cuInit: CUDA error {code}".
Result<const DriverTable*, std::string> driver();

// Nothing for 0; else "{name}: {driver text} ({r})", with "CUDA error {r}" where the driver has
// no text.
std::optional<std::string> check_cuda(std::string_view name, CUresult r);

}  // namespace pelk
