// Kernels of the entropy-packed bf16 layout (FORMATS.md section 5): the two packing passes (bit
// counts of every sub-stream, then the codes), the span decode and the matrix-vector product.
// Sub-stream l of a span codes the groups of V consecutive weights whose group number within the
// span is l modulo 32, in ascending order; a code of L bits lies at ascending bit positions of
// the LSB-first word stream, most significant code bit first.
#include <cstdint>

#include "common.cuh"

namespace pelk_gpu_kernels {
namespace entropy {

constexpr unsigned kLanes = 32;

// The 32 stream bits from bit `at` on (bit 0 of the result is the bit at `at`); words at or past
// `words` read as 0, so a damaged offset reads zeros instead of memory past the stream.
__device__ __forceinline__ uint32_t window(const uint32_t* stream, int64_t words, uint64_t at) {
  uint64_t w = at >> 5;
  uint64_t lo = (int64_t)w < words ? stream[w] : 0u, hi = (int64_t)(w + 1) < words ? stream[w + 1] : 0u;
  return (uint32_t)((lo | hi << 32) >> (at & 31));
}

// One symbol at bit `*at`, moving `*at` past its code. Class c is the count of zero bits before
// the first one; its table word gives the code length (bits 0..7), the rank bias (8..15) and the
// escape flag (16); the symbols of ranks 0..31 are in words 32.. (bits 23..30).
__device__ __forceinline__ uint32_t read_symbol(const uint32_t* stream, int64_t words, const int32_t* tables,
                                                uint64_t* at) {
  uint32_t win = window(stream, words, *at);
  unsigned c = win ? (unsigned)(__ffs((int)win) - 1) : 15u;
  if (c > 15) c = 15;
  uint32_t t = (uint32_t)tables[c];
  unsigned length = t & 255;
  if (length == 0 || length > 24) length = c + 1;  // a damaged table: keep moving
  *at += length;
  uint32_t value = __brev(win) >> (32 - length);  // the code, most significant bit first
  if (t >> 16 & 1) return value & 255;
  unsigned rank = (value + (t >> 8 & 255)) & 31;
  return (uint32_t)tables[32 + rank] >> 23 & 255;
}

__device__ __forceinline__ uint16_t pattern(uint8_t core, uint32_t symbol) {
  return (uint16_t)((uint32_t)(core & 0x80) << 8 | symbol << 7 | (core & 0x7F));
}

// Code bits of every sub-stream: thread i counts sub-stream i (span i / 32, lane i % 32).
__device__ void count_bits(const uint16_t* w, int64_t n, const uint8_t* lengths, int64_t tw, int64_t V,
                           int32_t* out) {
  int64_t i = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  int64_t spans = (n + tw - 1) / tw;
  if (i >= spans * (int64_t)kLanes) return;
  int64_t s = i / kLanes, l = i % kLanes;
  int64_t start = s * tw, end = start + tw < n ? start + tw : n;
  uint32_t bits = 0;
  for (int64_t g = start + l * V; g < end; g += kLanes * V) {
    for (int64_t j = 0; j < V && g + j < end; ++j) bits += lengths[(w[g + j] >> 7) & 255];
  }
  out[i] = (int32_t)bits;
}

// The codes of every sub-stream at its offset; neighbours may share a boundary word, hence the
// atomic ORs into the zero-filled stream.
__device__ void write_codes(const uint16_t* w, int64_t n, const uint8_t* lengths, const int32_t* codes,
                            const int32_t* offs, uint32_t* stream, int64_t tw, int64_t V) {
  int64_t i = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  int64_t spans = (n + tw - 1) / tw;
  if (i >= spans * (int64_t)kLanes) return;
  int64_t s = i / kLanes, l = i % kLanes;
  int64_t start = s * tw, end = start + tw < n ? start + tw : n;
  uint64_t at = (uint32_t)offs[i];
  uint64_t word = at >> 5;
  unsigned fill = at & 31;  // bits of `buffer` in use, from bit 0
  uint64_t buffer = 0;
  for (int64_t g = start + l * V; g < end; g += kLanes * V) {
    for (int64_t j = 0; j < V && g + j < end; ++j) {
      uint32_t e = (w[g + j] >> 7) & 255;
      unsigned L = lengths[e];
      if (L == 0) continue;
      uint32_t reversed = __brev((uint32_t)codes[e]) >> (32 - L);
      buffer |= (uint64_t)reversed << fill;
      fill += L;
      if (fill >= 32) {
        atomicOr(&stream[word++], (uint32_t)buffer);
        buffer >>= 32;
        fill -= 32;
      }
    }
  }
  if (fill > 0) atomicOr(&stream[word], (uint32_t)buffer);
}

// Span `s` (of the pack's S spans) into dst[0 .. tw): one warp, lane l its sub-stream.
__device__ void decode_span(const uint8_t* core, const uint32_t* stream, int64_t words, const int32_t* offs,
                            const int32_t* tables, int64_t n, int64_t tw, int64_t V, int64_t s, uint16_t* dst) {
  unsigned l = threadIdx.x;
  int64_t start = s * tw, end = start + tw < n ? start + tw : n;
  uint64_t at = (uint32_t)offs[s * kLanes + l];
  for (int64_t g = start + l * V; g < end; g += kLanes * V) {
    for (int64_t j = 0; j < V && g + j < end; ++j)
      dst[g + j - start] = pattern(core[g + j], read_symbol(stream, words, tables, &at));
  }
}

// y[o] = sum over k ascending of W[o, k] x[k] (one fused multiply-add each, float32), plus the
// bias as float32, rounded once to bf16. Block b makes rows b R0 .. b R0 + R0 - 1 (R0 the rows of
// a span when spans hold whole rows, else 1): its warp decodes the steps of 32 V weights (which
// never cross a row) in order, each lane its V weights, and lane 0 adds the step's products.
__device__ void product_rows(const uint8_t* core, const uint32_t* stream, int64_t words, const int32_t* offs,
                             const int32_t* tables, int64_t O, int64_t K, int64_t tw, int64_t V,
                             const uint16_t* x, const uint16_t* bias, uint16_t* y) {
  __shared__ uint16_t step_values[kLanes * 16];
  unsigned l = threadIdx.x;
  int64_t R0 = tw % K == 0 ? tw / K : 1;
  int64_t row0 = (int64_t)blockIdx.x * R0, rows = O - row0 < R0 ? O - row0 : R0;
  int64_t a = row0 * K, b = (row0 + rows) * K, step = kLanes * V;
  float acc = 0.0f;
  for (int64_t s = a / tw; s * tw < b; ++s) {
    uint64_t at = (uint32_t)offs[s * kLanes + l];
    for (int64_t g = s * tw; g < (s + 1) * tw && g < b; g += step) {
      for (int64_t j = 0; j < V; ++j) {
        uint32_t symbol = read_symbol(stream, words, tables, &at);
        step_values[l * V + j] = pattern(core[g + l * V + j], symbol);
      }
      __syncthreads();
      if (g >= a && l == 0) {
        int64_t o = g / K, k0 = g % K;
        for (int64_t c = 0; c < step; ++c) {
          float wv = __uint_as_float((uint32_t)step_values[c] << 16);
          float xv = __uint_as_float((uint32_t)x[k0 + c] << 16);
          acc = __fmaf_rn(wv, xv, acc);
        }
        if (k0 + step == K) {  // the row is complete
          if (bias) acc = acc + __uint_as_float((uint32_t)bias[o] << 16);
          y[o] = __bfloat16_as_ushort(__float2bfloat16_rn(acc));
          acc = 0.0f;
        }
      }
      __syncthreads();  // step_values is rewritten by the next step
    }
  }
}

}  // namespace entropy
}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// pass_a: grid ceil(32 S / 256), block 256.
extern "C" __global__ void pelk_gpu_entropy_count(const uint16_t* w, int64_t n, const uint8_t* lengths, int64_t tw,
                                                  int64_t V, int32_t* out) {
  entropy::count_bits(w, n, lengths, tw, V, out);
}
PELK_KERNEL(pelk_gpu_entropy_count, 256)

// pass_b: grid ceil(32 S / 256), block 256.
extern "C" __global__ void pelk_gpu_entropy_write(const uint16_t* w, int64_t n, const uint8_t* lengths,
                                                  const int32_t* codes, const int32_t* offs, uint32_t* stream,
                                                  int64_t tw, int64_t V) {
  entropy::write_codes(w, n, lengths, codes, offs, stream, tw, V);
}
PELK_KERNEL(pelk_gpu_entropy_write, 256)

// decode: grid (spans listed, or every span), block 32. With a list, listed span k goes to
// out[k tw ..]; a listed span outside the pack writes nothing.
extern "C" __global__ void pelk_gpu_entropy_decode(const uint8_t* core, const uint32_t* stream, int64_t words,
                                                   const int32_t* offs, const int32_t* tables, int64_t n, int64_t tw,
                                                   int64_t V, const int64_t* span_ids, int64_t listed,
                                                   uint16_t* out) {
  int64_t k = blockIdx.x + (int64_t)blockIdx.y * gridDim.x;
  int64_t spans = (n + tw - 1) / tw;
  int64_t s = listed ? span_ids[k] : k;
  if (s < 0 || s >= spans || (!listed && k >= spans)) return;
  entropy::decode_span(core, stream, words, offs, tables, n, tw, V, s, out + k * tw);
}
PELK_KERNEL(pelk_gpu_entropy_decode, 32)

// gemv: grid (row groups), block 32.
extern "C" __global__ void pelk_gpu_entropy_gemv(const uint8_t* core, const uint32_t* stream, int64_t words,
                                                 const int32_t* offs, const int32_t* tables, int64_t O, int64_t K,
                                                 int64_t tw, int64_t V, const uint16_t* x, const uint16_t* bias,
                                                 uint16_t* y) {
  entropy::product_rows(core, stream, words, offs, tables, O, K, tw, V, x, bias, y);
}
PELK_KERNEL(pelk_gpu_entropy_gemv, 32)
