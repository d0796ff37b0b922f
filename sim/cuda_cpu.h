// CUDA C++ on the CPU: the subset of the CUDA language and device library that the project's
// kernels use, so that the very same .cu sources compile with g++ and run on the simulated device.
//
// Execution model: the simulated driver runs a grid's blocks on a pool of OS threads; the threads of
// one block run as fibers on one OS thread and switch only at __syncthreads and the warp collectives
// (shuffles, votes, __syncwarp). Static __shared__ variables are per OS thread, which is per block in
// flight; dynamic shared memory comes from PELK_DYNAMIC_SHARED. Warp collectives expect every live
// lane of the warp to take part (the mask is not used to pick lanes).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__
#define __restrict__ __restrict
#define __align__(n) alignas(n)
#define __launch_bounds__(...)
#define __shared__ static thread_local
#define __constant__ static const

struct uint3 {
  unsigned x, y, z;
};
struct dim3 {
  unsigned x = 1, y = 1, z = 1;
};
struct float2 {
  float x, y;
};
struct float4 {
  float x, y, z, w;
};
struct int2 {
  int x, y;
};
struct int4 {
  int x, y, z, w;
};
struct alignas(16) uint4 {
  unsigned x, y, z, w;
};
struct alignas(8) uint2 {
  unsigned x, y;
};
inline float2 make_float2(float x, float y) { return {x, y}; }
inline float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline uint4 make_uint4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w}; }

namespace simgpu {

// What one simulated thread knows about itself; set by the block scheduler before each switch.
struct Lane {
  uint3 thread_idx;
  unsigned linear;  // x + y * bx + z * bx * by
};

struct Block {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  unsigned char* dynamic_shared;
};

}  // namespace simgpu

// The scheduler's side, exported by the simulated driver library.
extern "C" {
simgpu::Lane* simgpu_lane();
simgpu::Block* simgpu_block();
void simgpu_sync_block();
void simgpu_sync_warp();
// Every live lane of the warp deposits `bits`; returns the value of lane `src` (its own when that
// lane does not exist) and, through `live`, the mask of live lanes.
uint64_t simgpu_warp_exchange(uint64_t bits, unsigned src, uint64_t* all, unsigned* live);
// Every live thread of the block adds `value`; all get the block's total.
uint64_t simgpu_block_total(uint64_t value);
}

#define threadIdx (::simgpu_lane()->thread_idx)
#define blockIdx (::simgpu_block()->block_idx)
#define blockDim (::simgpu_block()->block_dim)
#define gridDim (::simgpu_block()->grid_dim)
#define warpSize 32

// extern __shared__ has no CPU spelling; kernels name their dynamic shared memory through this.
#define PELK_DYNAMIC_SHARED(type, name) type* name = reinterpret_cast<type*>(::simgpu_block()->dynamic_shared)

inline void __syncthreads() { simgpu_sync_block(); }
inline void __syncwarp(unsigned = 0xffffffffu) { simgpu_sync_warp(); }
inline int __syncthreads_count(int predicate) { return int(simgpu_block_total(predicate ? 1 : 0)); }
inline int __syncthreads_or(int predicate) { return simgpu_block_total(predicate ? 1 : 0) != 0; }
inline int __syncthreads_and(int predicate) {
  return simgpu_block_total(predicate ? 0 : 1) == 0;
}
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

namespace simgpu {
inline unsigned lane_id() { return simgpu_lane()->linear & 31u; }

template <class T>
T exchange(T v, unsigned src) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "warp exchange of at most 8 bytes");
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  uint64_t got = simgpu_warp_exchange(bits, src, nullptr, nullptr);
  T r;
  std::memcpy(&r, &got, sizeof(T));
  return r;
}
}  // namespace simgpu

template <class T>
T __shfl_sync(unsigned, T v, int src, int width = 32) {
  unsigned lane = simgpu::lane_id();
  unsigned base = lane & ~unsigned(width - 1);
  return simgpu::exchange(v, base + (unsigned(src) & unsigned(width - 1)));
}
template <class T>
T __shfl_xor_sync(unsigned, T v, int mask, int width = 32) {
  unsigned lane = simgpu::lane_id();
  unsigned base = lane & ~unsigned(width - 1);
  unsigned src = lane ^ unsigned(mask);
  if (src < base || src >= base + unsigned(width)) src = lane;
  return simgpu::exchange(v, src);
}
template <class T>
T __shfl_down_sync(unsigned, T v, unsigned delta, int width = 32) {
  unsigned lane = simgpu::lane_id();
  unsigned base = lane & ~unsigned(width - 1);
  unsigned src = lane + delta;
  if (src >= base + unsigned(width)) src = lane;
  return simgpu::exchange(v, src);
}
template <class T>
T __shfl_up_sync(unsigned, T v, unsigned delta, int width = 32) {
  unsigned lane = simgpu::lane_id();
  unsigned base = lane & ~unsigned(width - 1);
  unsigned src = lane >= base + delta ? lane - delta : lane;
  return simgpu::exchange(v, src);
}
inline unsigned __ballot_sync(unsigned, int predicate) {
  uint64_t all[32];
  unsigned live = 0;
  simgpu_warp_exchange(predicate ? 1 : 0, simgpu::lane_id(), all, &live);
  unsigned ballot = 0;
  for (unsigned i = 0; i < 32; ++i)
    if ((live >> i & 1u) && all[i]) ballot |= 1u << i;
  return ballot;
}
inline unsigned __activemask() {
  uint64_t all[32];
  unsigned live = 0;
  simgpu_warp_exchange(0, simgpu::lane_id(), all, &live);
  return live;
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) {
  uint64_t all[32];
  unsigned live = 0;
  simgpu_warp_exchange(predicate ? 1 : 0, simgpu::lane_id(), all, &live);
  for (unsigned i = 0; i < 32; ++i)
    if ((live >> i & 1u) && !all[i]) return 0;
  return 1;
}

// Atomics: blocks run on several OS threads at once, so these are real atomic operations.
template <class T>
inline T simgpu_atomic_update(T* address, T (*op)(T, T), T value) {
  std::atomic_ref<T> ref(*address);
  T old = ref.load(std::memory_order_relaxed);
  while (!ref.compare_exchange_weak(old, op(old, value), std::memory_order_seq_cst)) {
  }
  return old;
}
inline int atomicAdd(int* a, int v) { return std::atomic_ref<int>(*a).fetch_add(v); }
inline unsigned atomicAdd(unsigned* a, unsigned v) { return std::atomic_ref<unsigned>(*a).fetch_add(v); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return std::atomic_ref<unsigned long long>(*a).fetch_add(v);
}
inline float atomicAdd(float* a, float v) {
  return simgpu_atomic_update<float>(a, [](float x, float y) { return x + y; }, v);
}
inline double atomicAdd(double* a, double v) {
  return simgpu_atomic_update<double>(a, [](double x, double y) { return x + y; }, v);
}
inline int atomicSub(int* a, int v) { return std::atomic_ref<int>(*a).fetch_sub(v); }
inline unsigned atomicSub(unsigned* a, unsigned v) { return std::atomic_ref<unsigned>(*a).fetch_sub(v); }
inline int atomicMax(int* a, int v) {
  return simgpu_atomic_update<int>(a, [](int x, int y) { return x > y ? x : y; }, v);
}
inline unsigned atomicMax(unsigned* a, unsigned v) {
  return simgpu_atomic_update<unsigned>(a, [](unsigned x, unsigned y) { return x > y ? x : y; }, v);
}
inline unsigned long long atomicMax(unsigned long long* a, unsigned long long v) {
  return simgpu_atomic_update<unsigned long long>(
      a, [](unsigned long long x, unsigned long long y) { return x > y ? x : y; }, v);
}
inline int atomicMin(int* a, int v) {
  return simgpu_atomic_update<int>(a, [](int x, int y) { return x < y ? x : y; }, v);
}
inline unsigned atomicMin(unsigned* a, unsigned v) {
  return simgpu_atomic_update<unsigned>(a, [](unsigned x, unsigned y) { return x < y ? x : y; }, v);
}
inline int atomicExch(int* a, int v) { return std::atomic_ref<int>(*a).exchange(v); }
inline unsigned atomicExch(unsigned* a, unsigned v) { return std::atomic_ref<unsigned>(*a).exchange(v); }
inline float atomicExch(float* a, float v) { return std::atomic_ref<float>(*a).exchange(v); }
inline int atomicOr(int* a, int v) { return std::atomic_ref<int>(*a).fetch_or(v); }
inline unsigned atomicOr(unsigned* a, unsigned v) { return std::atomic_ref<unsigned>(*a).fetch_or(v); }
inline unsigned atomicAnd(unsigned* a, unsigned v) { return std::atomic_ref<unsigned>(*a).fetch_and(v); }
template <class T>
inline T simgpu_cas(T* a, T compare, T value) {
  std::atomic_ref<T>(*a).compare_exchange_strong(compare, value);
  return compare;
}
inline int atomicCAS(int* a, int c, int v) { return simgpu_cas(a, c, v); }
inline unsigned atomicCAS(unsigned* a, unsigned c, unsigned v) { return simgpu_cas(a, c, v); }
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long c, unsigned long long v) {
  return simgpu_cas(a, c, v);
}

// Integer and float intrinsics.
inline int __float_as_int(float f) { return std::bit_cast<int>(f); }
inline unsigned __float_as_uint(float f) { return std::bit_cast<unsigned>(f); }
inline float __int_as_float(int i) { return std::bit_cast<float>(i); }
inline float __uint_as_float(unsigned i) { return std::bit_cast<float>(i); }
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(unsigned(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float exp2f(float x) { return std::exp2(x); }
inline float __fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline int __float2int_rn(float x) { return int(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return int(x); }
inline unsigned __float2uint_rn(float x) { return unsigned(std::nearbyint(x)); }
inline float __int2float_rn(int x) { return float(x); }
inline unsigned __umulhi(unsigned a, unsigned b) { return unsigned((uint64_t(a) * b) >> 32); }
inline int __mul24(int a, int b) { return a * b; }
template <class T>
inline T __ldg(const T* p) { return *p; }
inline long long clock64() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
inline void __nanosleep(unsigned) {}
inline int2 make_int2(int x, int y) { return {x, y}; }
inline int4 make_int4(int x, int y, int z, int w) { return {x, y, z, w}; }
using std::fmaxf;
using std::fminf;
// As CUDA's overloads: mixed operands meet in their common type (int with unsigned: unsigned).
template <class A, class B>
inline std::common_type_t<A, B> min(A a, B b) {
  using T = std::common_type_t<A, B>;
  return T(a) < T(b) ? T(a) : T(b);
}
template <class A, class B>
inline std::common_type_t<A, B> max(A a, B b) {
  using T = std::common_type_t<A, B>;
  return T(a) < T(b) ? T(b) : T(a);
}

// bf16 and half: storage types with round-to-nearest-even conversions, arithmetic in float.
struct __nv_bfloat16 {
  uint16_t bits;
  __nv_bfloat16() = default;
  __nv_bfloat16(float f) : bits(from_float(f)) {}
  operator float() const { return std::bit_cast<float>(uint32_t(bits) << 16); }
  static uint16_t from_float(float f) {
    uint32_t u = std::bit_cast<uint32_t>(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40);  // quiet NaN
    u += 0x7fffu + ((u >> 16) & 1u);
    return uint16_t(u >> 16);
  }
};
struct __nv_bfloat162 {
  __nv_bfloat16 x, y;
};
using nv_bfloat16 = __nv_bfloat16;
using nv_bfloat162 = __nv_bfloat162;

struct __half {
  uint16_t bits;
  __half() = default;
  __half(float f) : bits(from_float(f)) {}
  operator float() const { return to_float(bits); }
  static uint16_t from_float(float f) {
    uint32_t u = std::bit_cast<uint32_t>(f);
    uint32_t sign = (u >> 16) & 0x8000u;
    uint32_t a = u & 0x7fffffffu;
    if (a > 0x7f800000u) return uint16_t(sign | 0x7e00u);
    if (a >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // rounds to infinity
    if (a < 0x38800000u) {                                   // subnormal or zero
      float scaled = std::bit_cast<float>(a) * 16777216.0f;   // 2^24: one unit = smallest subnormal
      return uint16_t(sign | uint32_t(std::nearbyint(scaled)));
    }
    uint32_t r = a + 0xfffu + ((a >> 13) & 1u) - 0x38000000u;
    return uint16_t(sign | (r >> 13));
  }
  static float to_float(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 0x1fu, m = h & 0x3ffu;
    if (e == 0) return std::bit_cast<float>(sign) + (sign ? -1.0f : 1.0f) * float(m) / 16777216.0f;
    if (e == 31) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13));
    return std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
  }
};
struct __half2 {
  __half x, y;
};
using half = __half;
using half2 = __half2;

inline float __bfloat162float(__nv_bfloat16 b) { return float(b); }
inline __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16(f); }
inline __nv_bfloat16 __float2bfloat16_rn(float f) { return __nv_bfloat16(f); }
inline __nv_bfloat162 __floats2bfloat162_rn(float a, float b) { return {__nv_bfloat16(a), __nv_bfloat16(b)}; }
inline float2 __bfloat1622float2(__nv_bfloat162 v) { return {float(v.x), float(v.y)}; }
inline __nv_bfloat162 __float22bfloat162_rn(float2 v) { return {__nv_bfloat16(v.x), __nv_bfloat16(v.y)}; }
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 v) { return {v, v}; }
// Arithmetic on bf16 and half goes through float and rounds once, where it is stored.
inline __nv_bfloat16 __hadd(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) + float(b); }
inline __nv_bfloat16 __hmul(__nv_bfloat16 a, __nv_bfloat16 b) { return float(a) * float(b); }
inline __nv_bfloat16 __hfma(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) { return std::fma(float(a), float(b), float(c)); }
inline float __low2float(__nv_bfloat162 v) { return float(v.x); }
inline float __high2float(__nv_bfloat162 v) { return float(v.y); }
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) {
  __nv_bfloat16 b;
  b.bits = u;
  return b;
}
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 b) { return b.bits; }
inline float __half2float(__half h) { return float(h); }
inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline __half2 __floats2half2_rn(float a, float b) { return {__half(a), __half(b)}; }
inline float2 __half22float2(__half2 v) { return {float(v.x), float(v.y)}; }

// A kernel registers under its exported name; the driver copies its parameters by their sizes.
namespace simgpu {
using Invoke = void (*)(void* fn, void** args);
struct KernelInfo {
  const char* name;
  void* fn;
  Invoke invoke;
  unsigned param_count;
  const unsigned* param_sizes;
  unsigned max_threads;  // 0: up to the device's limit
};
}  // namespace simgpu

extern "C" void simgpu_register_kernel(const simgpu::KernelInfo* info);

namespace simgpu {
template <class... A>
struct Signature {
  static constexpr unsigned sizes[sizeof...(A) + 1] = {unsigned(sizeof(A))..., 0u};
  template <std::size_t... I>
  static void call(void* fn, void** args, std::index_sequence<I...>) {
    reinterpret_cast<void (*)(A...)>(fn)(*static_cast<std::remove_cvref_t<A>*>(args[I])...);
  }
  static void invoke(void* fn, void** args) { call(fn, args, std::index_sequence_for<A...>{}); }
};
template <class... A>
KernelInfo describe(const char* name, void (*fn)(A...), unsigned max_threads) {
  return {name, reinterpret_cast<void*>(fn), &Signature<A...>::invoke, unsigned(sizeof...(A)),
          Signature<A...>::sizes, max_threads};
}
struct Registrar {
  KernelInfo info;
  explicit Registrar(KernelInfo k) : info(k) { simgpu_register_kernel(&info); }
};
}  // namespace simgpu

// PELK_KERNEL(name, max_threads): registers an extern "C" __global__ function (0: no own limit).
#define PELK_KERNEL(name, max_threads) \
  static ::simgpu::Registrar simgpu_registrar_##name(::simgpu::describe(#name, &name, max_threads));
