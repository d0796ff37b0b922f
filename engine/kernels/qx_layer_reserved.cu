// Kernels of the qwen4x layer sets that the engine looks up with its sets but whose bodies come with
// the steps that launch them (the graph, verification and MTP steps).
// Each keeps its parameter layout (an 8-byte parameter as a pointer, a 4-byte one as an int) so
// that the sets load; a launch of one is a program fault and stops the kernel (a launch failure on
// the GPU, an abort in the simulator).
#include <cstdlib>

#include "common.cuh"

namespace pelk_kernels {

__device__ __forceinline__ void qx_never_launched() {
#ifdef __CUDACC__
  __trap();
#else
  std::abort();
#endif
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// The first set, in its slot order.
extern "C" __global__ void pk_83(const void*, const void*, const void*, const void*, const void*, const void*,
                                 const void*, int, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_83, 512)
extern "C" __global__ void pk_82(const void*, const void*, const void*, int, int) { qx_never_launched(); }
PELK_KERNEL(pk_82, 512)
extern "C" __global__ void pk_89(const void*, const void*, const void*, const void*, const void*, const void*,
                                 const void*, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_89, 128)
extern "C" __global__ void pk_87(const void*, const void*, const void*, const void*, const void*, const void*,
                                 const void*, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_87, 256)
extern "C" __global__ void pk_88(const void*, const void*, const void*, const void*, int, int) { qx_never_launched(); }
PELK_KERNEL(pk_88, 0)
extern "C" __global__ void pk_94(const void*, int, const void*, const void*, int, const void*, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_94, 256)
extern "C" __global__ void pk_91(const void*, int, const void*, const void*, const void*, int, const void*, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_91, 128)
extern "C" __global__ void pk_95(const void*, int, const void*, int, const void*, int) { qx_never_launched(); }
PELK_KERNEL(pk_95, 0)
extern "C" __global__ void pk_72(const void*, int, const void*, const void*, int, int, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_72, 256)
extern "C" __global__ void pk_90(const void*, const void*, const void*, const void*, const void*, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_90, 128)
extern "C" __global__ void pk_96(const void*, int, const void*, const void*, const void*, int, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_96, 1024)
extern "C" __global__ void pk_92(const void*, const void*, const void*, const void*, const void*, const void*, int, int,
                                 int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_92, 256)
extern "C" __global__ void pk_93(const void*, const void*, int, int, int) { qx_never_launched(); }
PELK_KERNEL(pk_93, 256)
extern "C" __global__ void pk_80(const void*, const void*, const void*, int, int, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_80, 256)
extern "C" __global__ void pk_85(const void*, const void*, const void*, int) { qx_never_launched(); }
PELK_KERNEL(pk_85, 128)
extern "C" __global__ void pk_81(const void*, const void*, int, const void*, const void*, const void*, const void*,
                                 const void*, int, int, int, int) {
  qx_never_launched();
}
PELK_KERNEL(pk_81, 512)

// The step set, in its slot order.
extern "C" __global__ void pk_138(const void*, int, const void*, const void*, const void*, const void*, int, int,
                                  const void*) {
  qx_never_launched();
}
PELK_KERNEL(pk_138, 128)
extern "C" __global__ void pk_185(const void*, int, const void*, const void*) { qx_never_launched(); }
PELK_KERNEL(pk_185, 1024)
