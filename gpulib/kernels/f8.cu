// Kernels of the lossless pack of one-byte (e4m3) matrices (FORMATS.md section 4): the sizing
// pass that writes every patch's head words, the scan that turns sizes into word offsets, the
// packer, the decoders and the product with bf16 activations. One CUDA block of 256 threads
// works on one 64 x 128 patch; thread t owns the 32 values at coded places 32 t .. 32 t + 31,
// which are two 16-value groups (one lane of two units) of the core.
#include <cstdint>

#include "common.cuh"

namespace pelk_gpu_kernels {
namespace f8 {

constexpr unsigned kThreads = 256;
constexpr unsigned kPer = 32;  // values a thread owns
constexpr unsigned kRows = 64, kCols = 128, kValues = kRows * kCols;
constexpr unsigned kCoreBytes = kValues * 6 / 8;
constexpr unsigned kTailWords = (kValues - kCoreBytes) / 4;
constexpr unsigned kMaxLiterals = 1024;
constexpr unsigned kUnitWords = 96;

// Row-major place in the patch of coded place q (the fragment order of the 8-bit tensor-core
// product's A operand over four 16-row blocks and four 32-column steps).
__device__ __forceinline__ unsigned place_of(unsigned q) {
  unsigned mb = q >> 11, l = (q >> 6) & 31, ks = (q >> 4) & 3, j = q & 15;
  unsigned row = 16 * mb + (l >> 2) + 8 * ((j >> 2) & 1);
  unsigned col = 32 * ks + 4 * (l & 3) + (j & 3) + 16 * (j >> 3);
  return row * kCols + col;
}

__device__ __forceinline__ unsigned digit_shift(unsigned j) { return 4 * (j & 7) + 2 * (j >> 3); }
__device__ __forceinline__ unsigned sign_shift(unsigned jj) { return jj < 4 ? 8 * jj + 7 : 8 * (jj - 4) + 3; }
__device__ __forceinline__ unsigned mantissa_shift(unsigned jj) {
  return jj < 4 ? 8 * jj : 8 * ((jj - 4 + 3) % 4) + 4;
}

__device__ __forceinline__ uint32_t load_word(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
__device__ __forceinline__ void store_word(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// The width-bit field at bit `at` of an LSB-first word array.
__device__ __forceinline__ uint32_t read_field(const uint32_t* var, uint64_t at, unsigned width) {
  uint64_t w = at >> 5;
  uint64_t two = (uint64_t)var[w] | (uint64_t)var[w + 1] << 32;
  return (uint32_t)(two >> (at & 31)) & ((1u << width) - 1);
}

__device__ __forceinline__ void or_field(uint32_t* words, uint32_t at, uint32_t value, unsigned width) {
  uint32_t w = at >> 5, sh = at & 31;
  atomicOr(&words[w], value << sh);
  if (sh + width > 32) atomicOr(&words[w + 1], value >> (32 - sh));
}

// Exclusive prefix over the block of one count per thread; `total` gets the sum.
__device__ unsigned block_prefix(unsigned count, unsigned* scratch, unsigned* total) {
  scratch[threadIdx.x] = count;
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned run = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
      unsigned c = scratch[t];
      scratch[t] = run;
      run += c;
    }
    scratch[kThreads] = run;
  }
  __syncthreads();
  unsigned mine = scratch[threadIdx.x];
  *total = scratch[kThreads];
  __syncthreads();  // scratch is reused by the next call
  return mine;
}

// The thread's 32 values of patch `patch` of an R x C matrix of row stride ld, in coded order;
// places outside the matrix read 0.
__device__ void load_values(const uint8_t* w, int64_t ld, int64_t R, int64_t C, uint64_t patch, uint8_t* v) {
  uint64_t kt = (uint64_t)(C + kCols - 1) / kCols;
  int64_t r0 = (int64_t)(patch / kt) * kRows, c0 = (int64_t)(patch % kt) * kCols;
  for (unsigned i = 0; i < kPer; ++i) {
    unsigned p = place_of(threadIdx.x * kPer + i);
    int64_t r = r0 + p / kCols, c = c0 + p % kCols;
    v[i] = (r < R && c < C) ? w[r * ld + c] : (uint8_t)0;
  }
}

// What the sizing pass and the packer both derive from a patch's values.
struct Analysis {
  unsigned order[16];  // exponent of each rank: most frequent first, ties to the larger exponent
  unsigned rank[16];   // rank of each exponent
  unsigned n1, n2, n3;  // values of rank >= 3, >= 6, >= 13
  unsigned k1, k2, k3;  // this thread's first ordinal in each stream
  unsigned o2[3], o3[3], o4[3];  // counts before blocks 1, 2 and 3 (2048 coded places each)
  bool plain;
  unsigned w2, w3, words;  // stream words; words is the patch's share of var
};

struct AnalysisShared {
  int count[16];
  unsigned order[16], rank[16];
  unsigned scratch[kThreads + 1];
  unsigned at_block[3][3];
};

// Not inlined: both the sizing pass and the packer call it, and one body keeps the image quick to build.
__device__ __noinline__ void analyse(const uint8_t* v, AnalysisShared& s, Analysis& a) {
  if (threadIdx.x < 16) s.count[threadIdx.x] = 0;
  __syncthreads();
  for (unsigned i = 0; i < kPer; ++i) atomicAdd(&s.count[(v[i] >> 3) & 15], 1);
  __syncthreads();
  if (threadIdx.x == 0) {
    bool used[16] = {};
    for (unsigned r = 0; r < 16; ++r) {
      int best = -1;
      for (int e = 15; e >= 0; --e) {
        if (!used[e] && (best < 0 || s.count[e] > s.count[best])) best = e;
      }
      used[best] = true;
      s.order[r] = (unsigned)best;
      s.rank[best] = r;
    }
  }
  __syncthreads();
  for (unsigned e = 0; e < 16; ++e) {
    a.order[e] = s.order[e];
    a.rank[e] = s.rank[e];
  }
  unsigned c1 = 0, c2 = 0, c3 = 0;
  for (unsigned i = 0; i < kPer; ++i) {
    unsigned r = a.rank[(v[i] >> 3) & 15];
    c1 += r >= 3;
    c2 += r >= 6;
    c3 += r >= 13;
  }
  unsigned counts[3] = {c1, c2, c3}, starts[3], totals[3];
  for (unsigned m = 0; m < 3; ++m) {
    starts[m] = block_prefix(counts[m], s.scratch, &totals[m]);
    // Block b (b = 1, 2, 3) begins at thread 64 b.
    if (threadIdx.x % 64 == 0 && threadIdx.x > 0) s.at_block[m][threadIdx.x / 64 - 1] = starts[m];
  }
  __syncthreads();
  a.k1 = starts[0];
  a.k2 = starts[1];
  a.k3 = starts[2];
  a.n1 = totals[0];
  a.n2 = totals[1];
  a.n3 = totals[2];
  for (unsigned b = 0; b < 3; ++b) {
    a.o2[b] = s.at_block[0][b];
    a.o3[b] = s.at_block[1][b];
    a.o4[b] = s.at_block[2][b];
  }
  a.w2 = (a.n1 + 15) / 16;
  a.w3 = (3 * a.n2 + 31) / 32;
  unsigned w4 = (a.n3 + 7) / 8;
  unsigned coded = a.w2 + a.w3 + w4;
  a.plain = coded >= kTailWords || a.n3 >= kMaxLiterals;
  a.words = a.plain ? kTailWords : coded;
  __syncthreads();  // the shared record is reused by the caller
}

// The eight head words of patch `patch`; word 0 holds the patch's size in var words until the
// scan replaces it with the patch's offset.
__device__ void write_heads(const uint8_t* w, int64_t ld, int64_t R, int64_t C, int32_t* heads) {
  __shared__ AnalysisShared s;
  uint8_t v[kPer];
  uint64_t patch = blockIdx.x + (uint64_t)blockIdx.y * gridDim.x;
  load_values(w, ld, R, C, patch, v);
  Analysis a;
  analyse(v, s, a);
  if (threadIdx.x != 0) return;
  uint32_t h[8] = {a.words, 0, 0, 0, 0, 0, 0, 0};
  if (a.plain) {
    h[3] = 0x80000000u;
  } else {
    for (unsigned r = 0; r < 8; ++r) h[1] |= a.order[r] << (4 * r);
    for (unsigned r = 0; r < 5; ++r) h[2] |= a.order[8 + r] << (4 * r);
    h[2] |= a.n3 << 20;
    h[3] = a.n1 | a.n2 << 14;
    h[4] = a.o2[0] | a.o2[1] << 16;
    h[5] = a.o2[2] | a.o3[0] << 16;
    h[6] = a.o3[1] | a.o3[2] << 16;
    h[7] = a.o4[0] | a.o4[1] << 10 | a.o4[2] << 20;
  }
  for (unsigned i = 0; i < 8; ++i) heads[patch * 8 + i] = (int32_t)h[i];
}

// One block: head word 0 of every patch from its size to its offset; the total into *total.
__device__ void scan_sizes(int32_t* heads, int64_t patches, int64_t* total) {
  __shared__ unsigned long long part[kThreads + 1];
  uint64_t per = ((uint64_t)patches + kThreads - 1) / kThreads;
  uint64_t lo = threadIdx.x * per, hi = lo + per < (uint64_t)patches ? lo + per : (uint64_t)patches;
  unsigned long long sum = 0;
  for (uint64_t p = lo; p < hi; ++p) sum += (uint32_t)heads[p * 8];
  part[threadIdx.x] = sum;
  __syncthreads();
  if (threadIdx.x == 0) {
    unsigned long long run = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
      unsigned long long c = part[t];
      part[t] = run;
      run += c;
    }
    *total = (int64_t)run;
  }
  __syncthreads();
  unsigned long long at = part[threadIdx.x];
  for (uint64_t p = lo; p < hi; ++p) {
    uint32_t size = (uint32_t)heads[p * 8];
    heads[p * 8] = (int32_t)(uint32_t)at;
    at += size;
  }
}

// The core bytes and var words of patch `patch`, at the offset its head word 0 holds. A patch
// whose words would pass the end of var (var_words, guard words included) writes no var words.
__device__ void pack_patch(const uint8_t* w, int64_t ld, int64_t R, int64_t C, const int32_t* heads, uint8_t* core,
                           uint32_t* var, int64_t var_words) {
  __shared__ AnalysisShared s;
  __shared__ uint32_t words[kTailWords];
  uint8_t v[kPer];
  uint64_t patch = blockIdx.x + (uint64_t)blockIdx.y * gridDim.x;
  load_values(w, ld, R, C, patch, v);
  Analysis a;
  analyse(v, s, a);
  uint64_t base = (uint32_t)heads[patch * 8];
  bool room = base + a.words + 8 <= (uint64_t)var_words;
  uint8_t* out = core + patch * kCoreBytes;
  unsigned q0 = threadIdx.x * kPer;
  if (a.plain) {
    if (q0 < kCoreBytes) {
      for (unsigned i = 0; i < kPer; ++i) out[q0 + i] = v[i];
    } else if (room) {
      for (unsigned i = 0; i < kPer; i += 4) {
        uint32_t word = (uint32_t)v[i] | (uint32_t)v[i + 1] << 8 | (uint32_t)v[i + 2] << 16 | (uint32_t)v[i + 3] << 24;
        var[base + (q0 + i - kCoreBytes) / 4] = word;
      }
    }
  } else {
    for (unsigned i = threadIdx.x; i < kTailWords; i += kThreads) words[i] = 0;
    __syncthreads();
    unsigned k1 = a.k1, k2 = a.k2, k3 = a.k3;
    for (unsigned i = 0; i < kPer; ++i) {
      unsigned ex = (v[i] >> 3) & 15, r = a.rank[ex];
      if (r >= 3) or_field(words, 2 * k1++, r - 3 < 3 ? r - 3 : 3, 2);
      if (r >= 6) or_field(words, 32 * a.w2 + 3 * k2++, r - 6 < 7 ? r - 6 : 7, 3);
      if (r >= 13) or_field(words, 32 * (a.w2 + a.w3) + 4 * k3++, ex, 4);
    }
    __syncthreads();
    if (room) {
      for (unsigned i = threadIdx.x; i < a.words; i += kThreads) var[base + i] = words[i];
    }
    // Two 16-value groups: lane l of units 4 mb + ks and 4 mb + ks + 1.
    unsigned mb = q0 >> 11, l = (q0 >> 6) & 31, ks0 = (q0 >> 4) & 3;
    for (unsigned g = 0; g < 2; ++g) {
      const uint8_t* x = v + 16 * g;
      unsigned unit = 4 * mb + ks0 + g;
      uint32_t digits = 0, nibbles[2] = {0, 0};
      for (unsigned j = 0; j < 16; ++j) {
        unsigned r = a.rank[(x[j] >> 3) & 15];
        digits |= (r < 3 ? r : 3u) << digit_shift(j);
        unsigned jj = j & 7;
        nibbles[j >> 3] |= (uint32_t)(x[j] >> 7) << sign_shift(jj) | (uint32_t)(x[j] & 7) << mantissa_shift(jj);
      }
      uint8_t* u = out + 4 * (unit * kUnitWords);
      store_word(u + 4 * l, digits);
      store_word(u + 4 * (32 + 2 * l), nibbles[0]);
      store_word(u + 4 * (32 + 2 * l + 1), nibbles[1]);
    }
  }
  uint64_t last = (uint64_t)gridDim.x * gridDim.y - 1;
  if (patch == last && threadIdx.x < 8 && var_words >= 8) var[var_words - 8 + threadIdx.x] = 0;  // the guard
}

// The thread's 32 values of patch `patch` of a pack, in coded order (one body for the decoders
// and the product, not inlined).
__device__ __noinline__ void decode_values(const uint8_t* core, const int32_t* heads, const uint32_t* var,
                                           uint64_t patch, uint8_t* v) {
  __shared__ unsigned scratch[kThreads + 1];
  const uint8_t* in = core + patch * kCoreBytes;
  uint32_t h[8];
  for (unsigned i = 0; i < 8; ++i) h[i] = (uint32_t)heads[patch * 8 + i];
  uint64_t base = h[0];
  unsigned q0 = threadIdx.x * kPer;
  if (h[3] >> 31) {  // plain: the same for the whole block
    for (unsigned i = 0; i < kPer; ++i) {
      unsigned q = q0 + i;
      v[i] = q < kCoreBytes ? in[q] : (uint8_t)(var[base + (q - kCoreBytes) / 4] >> (8 * (q % 4)));
    }
    return;
  }
  unsigned sym[13];
  for (unsigned r = 0; r < 8; ++r) sym[r] = (h[1] >> (4 * r)) & 15;
  for (unsigned r = 0; r < 5; ++r) sym[8 + r] = (h[2] >> (4 * r)) & 15;
  unsigned n1 = h[3] & 16383, n2 = (h[3] >> 14) & 16383;
  uint64_t s2 = base * 32, s3 = (base + (n1 + 15) / 16) * 32, s4 = s3 + 32 * (uint64_t)((3 * n2 + 31) / 32);
  unsigned mb = q0 >> 11, l = (q0 >> 6) & 31, ks0 = (q0 >> 4) & 3;
  uint8_t d[kPer] = {}, low[kPer] = {};
  unsigned c1 = 0;
  for (unsigned g = 0; g < 2; ++g) {
    const uint8_t* u = in + 4 * ((4 * mb + ks0 + g) * kUnitWords);
    uint32_t digits = load_word(u + 4 * l);
    uint32_t nibbles[2] = {load_word(u + 4 * (32 + 2 * l)), load_word(u + 4 * (33 + 2 * l))};
    for (unsigned j = 0; j < 16; ++j) {
      unsigned jj = j & 7, i = 16 * g + j;
      d[i] = (digits >> digit_shift(j)) & 3;
      uint32_t half_word = nibbles[j >> 3];
      low[i] = (uint8_t)(((half_word >> sign_shift(jj)) & 1) << 7 | ((half_word >> mantissa_shift(jj)) & 7));
      c1 += d[i] == 3;
    }
  }
  unsigned total = 0;
  unsigned k1 = block_prefix(c1, scratch, &total);
  uint8_t d2[kPer] = {};
  unsigned c2 = 0;
  for (unsigned i = 0; i < kPer; ++i) {
    if (d[i] != 3) continue;
    d2[i] = (uint8_t)read_field(var, s2 + 2 * (uint64_t)k1++, 2);
    c2 += d2[i] == 3;
  }
  unsigned k2 = block_prefix(c2, scratch, &total);
  uint8_t d3[kPer] = {};
  unsigned c3 = 0;
  for (unsigned i = 0; i < kPer; ++i) {
    if (d[i] != 3 || d2[i] != 3) continue;
    d3[i] = (uint8_t)read_field(var, s3 + 3 * (uint64_t)k2++, 3);
    c3 += d3[i] == 7;
  }
  unsigned k3 = block_prefix(c3, scratch, &total);
  for (unsigned i = 0; i < kPer; ++i) {
    unsigned ex;
    if (d[i] < 3) ex = sym[d[i]];
    else if (d2[i] < 3) ex = sym[3 + d2[i]];
    else if (d3[i] < 7) ex = sym[6 + d3[i]];
    else ex = read_field(var, s4 + 4 * (uint64_t)k3++, 4);
    v[i] = (uint8_t)(low[i] | ex << 3);
  }
}

// Patch `patch` of an R x C pack into `out` (row stride ld), rows r0 .. of out for the patch's
// first row `first_row` of the pack.
__device__ void unpack_patch(const uint8_t* core, const int32_t* heads, const uint32_t* var, uint64_t patch,
                             int64_t R, int64_t C, uint8_t* out, int64_t ld, int64_t first_row) {
  uint8_t v[kPer];
  decode_values(core, heads, var, patch, v);
  uint64_t kt = (uint64_t)(C + kCols - 1) / kCols;
  int64_t r0 = (int64_t)(patch / kt) * kRows - first_row, c0 = (int64_t)(patch % kt) * kCols;
  for (unsigned i = 0; i < kPer; ++i) {
    unsigned p = place_of(threadIdx.x * kPer + i);
    int64_t r = r0 + p / kCols, c = c0 + p % kCols;
    if (r >= 0 && r < R && c < C) out[r * ld + c] = v[i];
  }
}

// The e4m3 value of a byte (exact in float32); 0x7F and 0xFF are NaN.
__device__ __forceinline__ float e4m3_value(uint8_t b) {
  unsigned e = (b >> 3) & 15, m = b & 7;
  float mag;
  if (e == 15 && m == 7) mag = __uint_as_float(0x7FC00000u);
  else if (e == 0) mag = (float)m * __uint_as_float(0x3B000000u);  // m x 2^-9
  else mag = __uint_as_float((e + 120) << 23 | m << 20);
  return (b & 0x80) ? -mag : mag;
}

// A power-of-two scale byte: 2^(b - 127), 255 NaN.
__device__ __forceinline__ float power_scale(uint8_t b) {
  if (b == 255) return __uint_as_float(0x7FC00000u);
  if (b == 0) return __uint_as_float(0x00400000u);
  return __uint_as_float((uint32_t)b << 23);
}

__device__ __forceinline__ float scale_of(int32_t kind, const void* scale, int64_t lds, int64_t n, int64_t k) {
  const float* f = static_cast<const float*>(scale);
  const uint8_t* b = static_cast<const uint8_t*>(scale);
  switch (kind) {
    case 0: return f[(n / 128) * lds + k / 128];
    case 1: return f[0];
    case 2: return power_scale(b[n * lds + k / 32]);
    case 3: return power_scale(b[(n / 32) * lds + k / 32]);
    default: return f[n];
  }
}

// y [M, N] = x [M, K] W^T, W the packed N x K matrix times its scales. Block b makes output
// features 64 b .. + 63 for every token: thread t holds feature t mod 64 of tokens t / 64,
// t / 64 + 4, ... Each weight is e4m3 value x scale (one float32 product); each output is the
// float32 sum over k ascending of x[m, k] x weight (one fused multiply-add each), rounded to
// bf16 once.
constexpr unsigned kTokensPerThread = 64 / (kThreads / 64);

__device__ void linear_rows(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t N, int64_t K,
                            int32_t kind, const void* scale, int64_t lds, const uint16_t* x, int64_t ldx, int64_t M,
                            uint16_t* y, int64_t ldy) {
  __shared__ uint8_t tile[kValues];
  uint8_t v[kPer];
  uint64_t kt = (uint64_t)(K + kCols - 1) / kCols;
  uint64_t I = blockIdx.x;
  unsigned row = threadIdx.x & 63, first = threadIdx.x / 64;
  int64_t n = (int64_t)(I * kRows + row);
  float acc[kTokensPerThread];
  for (unsigned i = 0; i < kTokensPerThread; ++i) acc[i] = 0.0f;
  for (uint64_t J = 0; J < kt; ++J) {
    decode_values(core, heads, var, I * kt + J, v);
    for (unsigned i = 0; i < kPer; ++i) tile[place_of(threadIdx.x * kPer + i)] = v[i];
    __syncthreads();
    if (n < N) {
      int64_t k0 = (int64_t)J * kCols;
      int64_t cols = K - k0 < (int64_t)kCols ? K - k0 : (int64_t)kCols;
      for (int64_t c = 0; c < cols; ++c) {
        float wv = e4m3_value(tile[row * kCols + c]) * scale_of(kind, scale, lds, n, k0 + c);
        for (unsigned i = 0; i < kTokensPerThread; ++i) {
          int64_t m = first + (int64_t)i * (kThreads / 64);
          if (m >= M) break;
          float xv = __uint_as_float((uint32_t)x[m * ldx + k0 + c] << 16);
          acc[i] = __fmaf_rn(xv, wv, acc[i]);
        }
      }
    }
    __syncthreads();  // the tile is rewritten by the next patch
  }
  if (n >= N) return;
  for (unsigned i = 0; i < kTokensPerThread; ++i) {
    int64_t m = first + (int64_t)i * (kThreads / 64);
    if (m >= M) break;
    y[m * ldy + n] = __bfloat16_as_ushort(__float2bfloat16_rn(acc[i]));
  }
}

}  // namespace f8
}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// f8_size, first step: grid (patches), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_f8_heads(const uint8_t* w, int64_t ld, int64_t R, int64_t C, int32_t* heads) {
  f8::write_heads(w, ld, R, C, heads);
}
PELK_KERNEL(pelk_gpu_f8_heads, 256)

// f8_size, second step: grid 1, block 256.
extern "C" __global__ void __launch_bounds__(256) pelk_gpu_f8_offsets(int32_t* heads, int64_t patches, int64_t* total) {
  f8::scan_sizes(heads, patches, total);
}
PELK_KERNEL(pelk_gpu_f8_offsets, 256)

// f8_pack: grid (patches), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_f8_pack(const uint8_t* w, int64_t ld, int64_t R, int64_t C, const int32_t* heads, uint8_t* core,
                     uint32_t* var, int64_t var_words) {
  f8::pack_patch(w, ld, R, C, heads, core, var, var_words);
}
PELK_KERNEL(pelk_gpu_f8_pack, 256)

// f8_unpack: grid (patches), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_f8_unpack(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t R, int64_t C,
                       uint8_t* out, int64_t ld) {
  f8::unpack_patch(core, heads, var, blockIdx.x, R, C, out, ld, 0);
}
PELK_KERNEL(pelk_gpu_f8_unpack, 256)

// f8_unpack_experts: grid (patches of one expert, ids), block 256. Matrix i of out gets expert
// ids[i]; an id outside 0 .. E - 1 leaves its matrix as it is.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_f8_experts(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t E, int64_t O,
                        int64_t K, const int32_t* ids, uint8_t* out, int64_t ld) {
  int32_t e = ids[blockIdx.y];
  if (e < 0 || e >= E) return;
  uint64_t per_expert = (uint64_t)(O / 64) * (uint64_t)((K + 127) / 128);
  uint64_t patch = (uint64_t)e * per_expert + blockIdx.x;
  f8::unpack_patch(core, heads, var, patch, O, K, out + (uint64_t)blockIdx.y * (uint64_t)O * (uint64_t)ld, ld,
                   (int64_t)e * O);
}
PELK_KERNEL(pelk_gpu_f8_experts, 256)

// f8_linear: grid (ceil(N / 64)), block 256.
extern "C" __global__ void __launch_bounds__(256)
    pelk_gpu_f8_linear(const uint8_t* core, const int32_t* heads, const uint32_t* var, int64_t N, int64_t K,
                       int32_t kind, const void* scale, int64_t lds, const uint16_t* x, int64_t ldx, int64_t M,
                       uint16_t* y, int64_t ldy) {
  f8::linear_rows(core, heads, var, N, K, kind, scale, lds, x, ldx, M, y, ldy);
}
PELK_KERNEL(pelk_gpu_f8_linear, 256)
