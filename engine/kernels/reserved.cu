// Entry points of the generic kernel set that the engine looks up with the set but that no step of
// the engine launches. They keep their parameter layouts so that the set loads; a launch of one is
// a program fault and stops the kernel (a launch failure on the GPU, an abort in the simulator).
#include <cstdlib>

#include "common.cuh"

namespace pelk_kernels {

__device__ __forceinline__ void never_launched() {
#ifdef __CUDACC__
  __trap();
#else
  std::abort();
#endif
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

extern "C" __global__ void pk_40(const bf16*, const bf16*, const bf16*, bf16*, int, int) { never_launched(); }
PELK_KERNEL(pk_40, 0)

extern "C" __global__ void pk_109(const bf16*, int, int, bf16*) { never_launched(); }
PELK_KERNEL(pk_109, 0)

extern "C" __global__ void pk_186(const bf16*, const bf16*, bf16*) { never_launched(); }
PELK_KERNEL(pk_186, 0)

extern "C" __global__ void pk_191(const bf16*, int, const bf16*, const bf16*, const bf16*, bf16*) { never_launched(); }
PELK_KERNEL(pk_191, 0)

// The qwen4x experts step's kernels, looked up with its scratch in this order. Their launchers and
// argument layouts stand; the bodies come with the qwen4x engine's step.
extern "C" __global__ void pk_144(const bf16*, int, const void*, void*, void*) { never_launched(); }
PELK_KERNEL(pk_144, 512)

extern "C" __global__ void pk_75(const void*, const void*, void*, unsigned, int) { never_launched(); }
PELK_KERNEL(pk_75, 0)

extern "C" __global__ void pk_146(const void*, const void*, const void*, const void*, const void*, const void*, void*,
                                  int, int) {
  never_launched();
}
PELK_KERNEL(pk_146, 256)

extern "C" __global__ void pk_143(const void*, const void*, const void*, const void*, const void*, const void*, void*,
                                  int, float, int) {
  never_launched();
}
PELK_KERNEL(pk_143, 256)

extern "C" __global__ void pk_145(const void*, const void*, const void*, const void*, const void*, void*, int, int) {
  never_launched();
}
PELK_KERNEL(pk_145, 512)

extern "C" __global__ void pk_142(const void*, const void*, const void*, const void*, const void*, const void*,
                                  const void*, void*, int, int) {
  never_launched();
}
PELK_KERNEL(pk_142, 512)

// The fused front: routes 1 to 8 rows and writes the selection into device arrays and into the
// host's mapped staging buffers, then advances the front word.
extern "C" __global__ void pk_173(const bf16*, int, const void*, void*, int, int, int, const void*, void*, float*, int,
                                  int, float, void*, float*, const void*, void*, bf16*, const void*, long long*, int,
                                  long long*, bf16*, unsigned*) {
  never_launched();
}
PELK_KERNEL(pk_173, 512)

#define PELK_RESERVED_P6I3(name)                                                                                   \
  extern "C" __global__ void name(const void*, const void*, const void*, const void*, const void*, void*, int, int, \
                                  int) {                                                                           \
    never_launched();                                                                                              \
  }                                                                                                                \
  PELK_KERNEL(name, 256)
PELK_RESERVED_P6I3(pk_175)
PELK_RESERVED_P6I3(pk_176)
PELK_RESERVED_P6I3(pk_177)
PELK_RESERVED_P6I3(pk_178)

#define PELK_RESERVED_P5I3(name)                                                                                 \
  extern "C" __global__ void name(const void*, const void*, const void*, const void*, void*, int, int, int) {      \
    never_launched();                                                                                            \
  }                                                                                                              \
  PELK_KERNEL(name, 256)
PELK_RESERVED_P5I3(pk_179)
PELK_RESERVED_P5I3(pk_180)
PELK_RESERVED_P5I3(pk_181)
PELK_RESERVED_P5I3(pk_182)

extern "C" __global__ void pk_137(const void*, void*, unsigned) { never_launched(); }
PELK_KERNEL(pk_137, 0)

extern "C" __global__ void pk_184(const void*, void*, int, int) { never_launched(); }
PELK_KERNEL(pk_184, 0)

extern "C" __global__ void pk_149(const void*, void*, int, int) { never_launched(); }
PELK_KERNEL(pk_149, 0)

extern "C" __global__ void pk_167(const signed char*, const void*, bf16*, int, int, int, int) { never_launched(); }
PELK_KERNEL(pk_167, 0)
