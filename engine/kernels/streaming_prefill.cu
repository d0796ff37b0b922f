// The streaming prefill's expert kernels, for experts of 2560 columns and 640 neurons whose
// matrices sit as codebook rows in a ring of GPU blocks or in the GPU expert cache, and the two
// helpers of the ring: the expansion of ternary matrices and the addition of the host's share.
//
// Decode: a matrix row holds 2560 codes of 2, 3 or 4 bits (the code width), packed little-endian
// along the row (code c starts at bit width x c), then elsewhere K = 2^width bf16 values a row;
// weight (r, c) = codebook_r[code(r, c)], exact in bf16 and widened to f32. An expert's up matrix
// is 1280 rows (the gate's 640, then the up's 640); its down matrix is stored transposed, 640
// neuron rows of 2560 output columns.
//
// Order of sums:
// - pk_35 and pk_34 (the up product): each (pair, neuron) sums its 2560 products x[c] w[n][c] in
//   column order in f32, for the gate and the up alike; then h = bf16(silu(min(g, L)) x
//   min(L, max(-L, u))), rounded to nearest even (NaN kept quiet).
// - pk_32 (the down product): each (pair, column) sums its 640 products h[n] w[n][c] in neuron
//   order in f32, multiplies the sum by the pair's weight, and adds it into the output with a
//   float32 atomic add. The pairs of one token come from several experts, lists and tiles, so they
//   add in no fixed order: an output value carries one f32 rounding per pair of its token beside
//   each pair's own sum, and may differ in its last bits from run to run.
// A reference that sums in another order can differ in a gate or up sum by float rounding, and so
// in h by one bf16 step (2^-7 of |h| at most); that bounds the difference of an output value by
// 2^-7 x the sum over its pairs of |weight| x sum_n |h[n] w[n][c]|, plus f32 rounding.
//
// The ternary expansion (pk_13): 5 base-3 digits a byte (digit 0 the lowest) become 2-bit codes;
// the 3 codebook values are copied and a fourth value of 0 is added (a digit of 3 or more, from a
// byte above 242 outside the format, reads that 0).
#include "common.cuh"

namespace pelk_kernels {

namespace prefill {

constexpr int kColumns = 2560;
constexpr int kNeurons = 640;
constexpr int kListEntries = 16;
constexpr int kChunk = 64;  // columns of one step of the up product

// The argument every product kernel reads: up to 16 experts' pieces of the sorted pairs.
struct ProductWorkList {
  unsigned count;
  int start_row[kListEntries];
  int rows[kListEntries];
  int rows_before[kListEntries];
  int tiles_before[kListEntries + 1];
  unsigned long long up_codes[kListEntries];
  unsigned long long down_codes[kListEntries];
  unsigned long long up_codebook[kListEntries];
  unsigned long long down_codebook[kListEntries];
  int up_width[kListEntries];
  int down_width[kListEntries];
};
static_assert(sizeof(ProductWorkList) == 904, "the work list is 904 bytes");

__device__ __forceinline__ float bf16_bits_to_float(unsigned short b) { return __uint_as_float(unsigned(b) << 16); }

__device__ __forceinline__ unsigned short float_to_bf16_bits(float f) {
  unsigned u = __float_as_uint(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return (unsigned short)((u >> 16) | 0x40u);  // NaN, quiet
  u += 0x7fffu + ((u >> 16) & 1u);
  return (unsigned short)(u >> 16);
}

__device__ __forceinline__ unsigned code_at(const unsigned char* row, int width, int c) {
  const unsigned bit = unsigned(width) * unsigned(c);
  unsigned v = row[bit >> 3];
  if ((bit & 7u) + unsigned(width) > 8u) v |= unsigned(row[(bit >> 3) + 1]) << 8;
  return (v >> (bit & 7u)) & ((1u << width) - 1u);
}

// Weight (r, c) of a matrix of 2560 columns at `codes` and `codebook` with the given code width.
__device__ __forceinline__ float weight_at(const unsigned char* codes, const unsigned char* codebook, int width,
                                           int r, int c) {
  const unsigned char* row = codes + size_t(r) * size_t(kColumns / 8 * width);
  const unsigned code = code_at(row, width, c);
  const unsigned short* book = reinterpret_cast<const unsigned short*>(codebook) + (size_t(r) << width);
  return bf16_bits_to_float(book[code]);
}

// The list entry that tile `tile` belongs to.
__device__ __forceinline__ int entry_of_tile(const ProductWorkList& list, int tile) {
  int e = 0;
  while (e + 1 < int(list.count) && list.tiles_before[e + 1] <= tile) ++e;
  return e;
}

__device__ __forceinline__ float activate(float gate, float up, float clamp) {
  const float g = fminf(gate, clamp);
  const float u = fminf(clamp, fmaxf(-clamp, up));
  return g / (1.0f + expf(-g)) * u;
}

// One tile of TileRows pairs of one entry times 64 neurons (grid y) of its gate and up rows: the
// activated values into the pairs' rows of the intermediate buffer. Shared: the decoded 128 rows
// of a 64-column chunk and the pairs' input over the same chunk, f32.
template <int TileRows, int Threads>
__device__ void up_product_tile(const unsigned short* input, const int* tokens, const unsigned char* ring_codes,
                                const unsigned char* ring_codebook, unsigned short* intermediate,
                                const ProductWorkList& list, float clamp, float* shared) {
  constexpr int kSlices = Threads / 64, kPerThread = TileRows / kSlices;
  float* w = shared;                    // 128 x kChunk: gate rows, then up rows
  float* x = shared + 128 * kChunk;     // TileRows x kChunk
  const int tile = int(blockIdx.x), n0 = int(blockIdx.y) * 64;
  const int e = entry_of_tile(list, tile);
  const int r0 = (tile - list.tiles_before[e]) * TileRows;
  const int count = min(TileRows, list.rows[e] - r0);
  const unsigned char* codes = ring_codes + list.up_codes[e];
  const unsigned char* book = ring_codebook + list.up_codebook[e];
  const int width = list.up_width[e];
  const int t = int(threadIdx.x), j = t % 64, slice = t / 64;
  const int* pair_tokens = tokens + list.start_row[e] + r0;

  float gate[kPerThread], up[kPerThread];
  for (int i = 0; i < kPerThread; ++i) gate[i] = up[i] = 0.0f;
  for (int c0 = 0; c0 < kColumns; c0 += kChunk) {
    for (int v = t; v < 128 * kChunk; v += Threads) {
      const int q = v / kChunk, c = v % kChunk;
      const int r = q < 64 ? n0 + q : kNeurons + n0 + (q - 64);
      w[v] = weight_at(codes, book, width, r, c0 + c);
    }
    for (int v = t; v < TileRows * kChunk; v += Threads) {
      const int i = v / kChunk, c = v % kChunk;
      x[v] = i < count ? bf16_bits_to_float(input[size_t(pair_tokens[i]) * kColumns + c0 + c]) : 0.0f;
    }
    __syncthreads();
    const float* wg = w + j * kChunk;
    const float* wu = w + (64 + j) * kChunk;
    for (int k = 0; k < kPerThread; ++k) {
      const float* xi = x + (slice + k * kSlices) * kChunk;
      float g = gate[k], u = up[k];
      for (int c = 0; c < kChunk; ++c) {
        g += xi[c] * wg[c];
        u += xi[c] * wu[c];
      }
      gate[k] = g;
      up[k] = u;
    }
    __syncthreads();
  }
  for (int k = 0; k < kPerThread; ++k) {
    const int i = slice + k * kSlices;
    if (i >= count) continue;
    const size_t row = size_t(list.rows_before[e] + r0 + i);
    intermediate[row * kNeurons + n0 + j] = float_to_bf16_bits(activate(gate[k], up[k], clamp));
  }
}

// One tile of 64 pairs of one entry times 256 output columns (grid y): each pair's 640
// intermediate values through the transposed down matrix, times its weight, added into the output
// row of its token. Shared: the tile's intermediate rows, bf16.
__device__ void down_product_tile(const unsigned short* intermediate, const int* tokens, const float* weights,
                                  const unsigned char* ring_codes, const unsigned char* ring_codebook, float* output,
                                  const ProductWorkList& list, unsigned short* h) {
  const int tile = int(blockIdx.x), c = int(blockIdx.y) * 256 + int(threadIdx.x);
  const int e = entry_of_tile(list, tile);
  const int r0 = (tile - list.tiles_before[e]) * 64;
  const int count = min(64, list.rows[e] - r0);
  for (int v = int(threadIdx.x); v < 64 * kNeurons; v += int(blockDim.x)) {
    const int i = v / kNeurons;
    h[v] = i < count ? intermediate[size_t(list.rows_before[e] + r0 + i) * kNeurons + v % kNeurons] : 0;
  }
  __syncthreads();
  const unsigned char* codes = ring_codes + list.down_codes[e];
  const unsigned char* book = ring_codebook + list.down_codebook[e];
  const int width = list.down_width[e];
  float sum[64];
  for (int i = 0; i < 64; ++i) sum[i] = 0.0f;
  for (int n = 0; n < kNeurons; ++n) {
    const float w = weight_at(codes, book, width, n, c);
    for (int i = 0; i < count; ++i) sum[i] += bf16_bits_to_float(h[i * kNeurons + n]) * w;
  }
  const int first = list.start_row[e] + r0;
  for (int i = 0; i < count; ++i)
    atomicAdd(output + size_t(tokens[first + i]) * kColumns + c, weights[first + i] * sum[i]);
}

// Thread i: 20 columns of one row, from 4 ternary bytes into 5 bytes of 2-bit codes; the first
// thread of a row also widens its codebook from 3 to 4 values.
__device__ void expand_ternary_part(const unsigned char* staged_codes, const unsigned short* staged_codebook,
                                    unsigned char* codes, unsigned short* codebook, unsigned rows,
                                    unsigned columns) {
  const unsigned parts = columns / 20;
  const unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= (unsigned long long)rows * parts) return;
  const unsigned r = unsigned(i / parts), g = unsigned(i % parts);
  const unsigned char* from = staged_codes + size_t(r) * ((columns + 4) / 5) + 4 * g;
  unsigned long long bits = 0;
  for (int b = 0; b < 4; ++b) {
    unsigned v = from[b];
    for (int d = 0; d < 5; ++d, v /= 3) bits |= (unsigned long long)(d == 4 ? v : v % 3) << (2 * (5 * b + d));
  }
  unsigned char* to = codes + size_t(r) * (columns / 4) + 5 * g;
  for (int b = 0; b < 5; ++b) to[b] = (unsigned char)(bits >> (8 * b));
  if (g == 0) {
    for (int k = 0; k < 3; ++k) codebook[size_t(r) * 4 + k] = staged_codebook[size_t(r) * 3 + k];
    codebook[size_t(r) * 4 + 3] = 0;
  }
}

__device__ void add_host_share(float* output, const float* host, unsigned n) {
  const unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) output[i] += host[i];
}

}  // namespace prefill

}  // namespace pelk_kernels

using namespace pelk_kernels;
using pelk_kernels::prefill::ProductWorkList;

extern "C" __global__ void __launch_bounds__(128)
    pk_35(const unsigned short* input, const int* tokens, const unsigned char* ring_codes,
          const unsigned char* ring_codebook, unsigned short* intermediate, ProductWorkList list, float clamp) {
  PELK_DYNAMIC_SHARED(float, shared);
  prefill::up_product_tile<64, 128>(input, tokens, ring_codes, ring_codebook, intermediate, list, clamp, shared);
}
PELK_KERNEL(pk_35, 128)

extern "C" __global__ void __launch_bounds__(256)
    pk_34(const unsigned short* input, const int* tokens, const unsigned char* ring_codes,
          const unsigned char* ring_codebook, unsigned short* intermediate, ProductWorkList list, float clamp) {
  PELK_DYNAMIC_SHARED(float, shared);
  prefill::up_product_tile<128, 256>(input, tokens, ring_codes, ring_codebook, intermediate, list, clamp, shared);
}
PELK_KERNEL(pk_34, 256)

extern "C" __global__ void __launch_bounds__(256)
    pk_32(const unsigned short* intermediate, const int* tokens, const float* weights, const unsigned char* ring_codes,
          const unsigned char* ring_codebook, float* output, ProductWorkList list) {
  PELK_DYNAMIC_SHARED(unsigned short, h);
  prefill::down_product_tile(intermediate, tokens, weights, ring_codes, ring_codebook, output, list, h);
}
PELK_KERNEL(pk_32, 256)

extern "C" __global__ void __launch_bounds__(256)
    pk_13(const unsigned char* staged_codes, const unsigned short* staged_codebook, unsigned char* codes,
          unsigned short* codebook, unsigned rows, unsigned columns) {
  prefill::expand_ternary_part(staged_codes, staged_codebook, codes, codebook, rows, columns);
}
PELK_KERNEL(pk_13, 256)

extern "C" __global__ void __launch_bounds__(256) pk_5(float* output, const float* host, unsigned n) {
  prefill::add_host_share(output, host, n);
}
PELK_KERNEL(pk_5, 256)
