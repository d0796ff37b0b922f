// The special instructions of the tile kernels, each with a CPU path for the simulator: the
// asynchronous 16-byte copy into shared memory with its commit and wait, and the warp-wide
// 16 x 8 x 16 bf16 product with a float accumulator (tensor cores, sm_80 and later).
#pragma once

#include <cstdint>
#include <cstring>

#include "common.cuh"

namespace pelk_kernels {

// 16 bytes from global to shared memory; `live` false writes zeros instead (src is not read).
__device__ __forceinline__ void copy_16_async(bf16* dst, const bf16* src, bool live) {
#ifdef __CUDACC__
  unsigned address = unsigned(__cvta_generic_to_shared(dst));
  int bytes = live ? 16 : 0;
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;\n" ::"r"(address), "l"(src), "r"(bytes));
#else
  if (live)
    std::memcpy(dst, src, 16);
  else
    std::memset(dst, 0, 16);
#endif
}

// Closes the group of copies issued since the last commit.
__device__ __forceinline__ void copy_commit() {
#ifdef __CUDACC__
  asm volatile("cp.async.commit_group;\n" ::);
#endif
}

// Waits until at most `Pending` committed groups of this thread are still in flight.
template <unsigned Pending>
__device__ __forceinline__ void copy_wait() {
#ifdef __CUDACC__
  asm volatile("cp.async.wait_group %0;\n" ::"n"(Pending));
#endif
}

// c += A x B^T for a 16 x 16 block of A (row-major, stride ld) and an 8 x 16 block of B (row-major,
// stride ld), both in shared memory; every lane of the warp calls it. Lane l holds in c the outputs
// (g, 2t), (g, 2t + 1), (g + 8, 2t), (g + 8, 2t + 1) with g = l / 4, t = l % 4.
__device__ __forceinline__ void warp_mma_16x8x16(const bf16* a, const bf16* b, unsigned ld, unsigned lane, float* c) {
  const unsigned g = lane / 4, t = lane % 4;
#ifdef __CUDACC__
  auto word = [](const bf16* p) { return *reinterpret_cast<const unsigned*>(p); };
  unsigned a0 = word(a + g * ld + 2 * t), a1 = word(a + (g + 8) * ld + 2 * t);
  unsigned a2 = word(a + g * ld + 2 * t + 8), a3 = word(a + (g + 8) * ld + 2 * t + 8);
  unsigned b0 = word(b + g * ld + 2 * t), b1 = word(b + g * ld + 2 * t + 8);
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%0,%1,%2,%3};\n"
      : "+f"(c[0]), "+f"(c[1]), "+f"(c[2]), "+f"(c[3])
      : "r"(a0), "r"(a1), "r"(a2), "r"(a3), "r"(b0), "r"(b1));
#else
  for (unsigned e = 0; e < 4; ++e) {
    const bf16* row = a + (g + (e / 2) * 8) * ld;
    const bf16* col = b + (2 * t + e % 2) * ld;
    float sum = c[e];
    for (unsigned i = 0; i < 16; ++i) sum += float(row[i]) * float(col[i]);  // exact products
    c[e] = sum;
  }
#endif
}

__device__ __forceinline__ float silu(float x) { return x / (1.0f + expf(-x)); }

// Two adjacent outputs, each rounded to bf16 once.
__device__ __forceinline__ void store_bf16_pair(bf16* p, float x, float y) {
  *reinterpret_cast<__nv_bfloat162*>(p) = __floats2bfloat162_rn(x, y);
}

}  // namespace pelk_kernels
