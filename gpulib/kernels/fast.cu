// Kernels of the fast layout (FORMATS.md section 6): a bf16 matrix as sign-and-mantissa bytes,
// 3-bit exponent keys in bit planes, and escaped exponents found per row segment of 1024
// columns. A block of 128 threads decodes one row segment, thread t its columns 8 t .. 8 t + 7.
#include <cstdint>

#include "common.cuh"

namespace pelk_gpu_kernels {
namespace fast {

constexpr unsigned kThreads = 128;
constexpr unsigned kSegment = 1024;
constexpr unsigned kPer = kSegment / kThreads;

struct Pack {
  const uint8_t* core;
  const uint32_t* planes;
  const uint8_t* exc;
  const int32_t* exc_base;
  uint64_t top;
};

// Columns s 1024 .. of row r into dst[0 ..] (the segment's own columns, up to 1024).
__device__ void decode_segment(const Pack& p, int64_t K, int64_t r, int64_t s, uint16_t* dst) {
  __shared__ unsigned starts[kThreads];
  int64_t S = (K + kSegment - 1) / kSegment;
  int64_t c0 = s * kSegment + (int64_t)threadIdx.x * kPer;
  bool mine = c0 < K;  // segments are multiples of 128 columns long, so 8 columns are all in or out
  unsigned key[kPer] = {};
  unsigned escapes = 0;
  if (mine) {
    uint64_t x = (uint64_t)r * (uint64_t)K + (uint64_t)c0;  // 8 weights inside one group of 32
    uint64_t g = x / 32;
    unsigned j0 = (unsigned)(x % 32);
    uint32_t w0 = p.planes[3 * g], w1 = p.planes[3 * g + 1], w2 = p.planes[3 * g + 2];
    for (unsigned i = 0; i < kPer; ++i) {
      unsigned j = j0 + i;
      key[i] = (w0 >> j & 1) | (w1 >> j & 1) << 1 | (w2 >> j & 1) << 2;
      escapes += key[i] == 7;
    }
  }
  starts[threadIdx.x] = escapes;
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned run = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
      unsigned c = starts[t];
      starts[t] = run;
      run += c;
    }
  }
  __syncthreads();
  if (mine) {
    uint64_t at = (uint32_t)p.exc_base[r * S + s] + (uint64_t)starts[threadIdx.x];
    const uint8_t* core = p.core + (uint64_t)r * (uint64_t)K + (uint64_t)c0;
    for (unsigned i = 0; i < kPer; ++i) {
      uint32_t e = key[i] < 7 ? (uint32_t)(p.top >> (8 * key[i])) & 255 : p.exc[at++];
      dst[threadIdx.x * kPer + i] = (uint16_t)((uint32_t)(core[i] & 0x80) << 8 | e << 7 | (core[i] & 0x7F));
    }
  }
  __syncthreads();  // starts (and a shared dst) are reused by the next segment
}

// y [M, O] = x [M, K] W^T (+ bias). Block (o, b) makes output o for tokens 128 b .. 128 b + 127:
// thread t the token 128 b + t. Segments are decoded in order, and each token's sum runs over
// k ascending in float32 (one fused multiply-add per k), plus the bias as float32, rounded once to
// bf16.
__device__ void product_row(const Pack& p, int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias,
                            uint16_t* y) {
  __shared__ uint16_t seg[kSegment];
  int64_t o = blockIdx.x;
  int64_t m = (int64_t)blockIdx.y * kThreads + threadIdx.x;
  int64_t S = (K + kSegment - 1) / kSegment;
  const uint16_t* xm = x + (m < M ? m : 0) * K;
  float acc = 0.0f;
  for (int64_t s = 0; s < S; ++s) {
    decode_segment(p, K, o, s, seg);
    int64_t k0 = s * kSegment, cols = K - k0 < (int64_t)kSegment ? K - k0 : (int64_t)kSegment;
    if (m < M) {
      for (int64_t c = 0; c < cols; ++c) {
        float wv = __uint_as_float((uint32_t)seg[c] << 16);
        float xv = __uint_as_float((uint32_t)xm[k0 + c] << 16);
        acc = __fmaf_rn(xv, wv, acc);
      }
    }
    __syncthreads();  // seg is rewritten by the next segment
  }
  if (m >= M) return;
  if (bias) acc = acc + __uint_as_float((uint32_t)bias[o] << 16);
  y[m * O + o] = __bfloat16_as_ushort(__float2bfloat16_rn(acc));
}

}  // namespace fast
}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// fast_decode: grid (rows, segments of a row), block 128. Output row i is pack row ids[i], or
// row0 + i without ids; a negative id gives a zero row.
extern "C" __global__ void __launch_bounds__(128)
    pelk_gpu_fast_decode(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                         uint64_t top, int64_t row0, const int64_t* ids, int64_t K, uint16_t* out) {
  fast::Pack p{core, planes, exc, exc_base, top};
  int64_t i = blockIdx.x, s = blockIdx.y;
  int64_t r = ids ? ids[i] : row0 + i;
  uint16_t* dst = out + i * K + s * fast::kSegment;
  if (r < 0) {
    int64_t cols = K - s * fast::kSegment < (int64_t)fast::kSegment ? K - s * fast::kSegment : (int64_t)fast::kSegment;
    for (int64_t c = threadIdx.x; c < cols; c += blockDim.x) dst[c] = 0;
    return;
  }
  fast::decode_segment(p, K, r, s, dst);
}
PELK_KERNEL(pelk_gpu_fast_decode, 128)

// fast_gemv, fast_gemm, fast_bgemv: grid (O, ceil(M / 128)), block 128.
extern "C" __global__ void __launch_bounds__(128)
    pelk_gpu_fast_product(const uint8_t* core, const uint32_t* planes, const uint8_t* exc, const int32_t* exc_base,
                          uint64_t top, int64_t O, int64_t K, const uint16_t* x, int64_t M, const uint16_t* bias,
                          uint16_t* y) {
  fast::Pack p{core, planes, exc, exc_base, top};
  fast::product_row(p, O, K, x, M, bias, y);
}
PELK_KERNEL(pelk_gpu_fast_product, 128)
