// The bf16 GEMM tile kernels: C = A x W^T with A [m x k] (token rows), W [n x k] (weight rows, as
// the packs and the checkpoints keep them) and C [m x n], all row-major bf16, accumulated in float.
//
// One block computes a rows x cols tile of C. The depth is walked in steps of `depth`; `stages`
// copies of both operand tiles sit in dynamic shared memory (2 x stages x (rows + cols) x depth
// bytes), filled ahead of use by asynchronous copies. Each warp owns a (rows / warps_m) x
// (cols / warps_n) part of the tile and multiplies it in 16 x 8 x 16 steps (tensor cores on the GPU).
//
// Accumulation order: every output is one float sum over k, taken in k order in steps of 16; within
// a step the GPU's tensor core adds the 16 products in its own order, the CPU build adds them one by
// one (each bf16 x bf16 product is exact in float, so the CPU build equals a sequential float32 sum
// over k). The sum is rounded to bf16 (nearest even) once, when stored.
//
// The fused tiles multiply by a gate-and-up matrix (W = [gate; up], n = 2I rows) and store
// SiLU(gate) x up, I values a row, computed in float from the two sums and rounded once.
#include "common.cuh"
#include "tile_ops.cuh"

namespace pelk_kernels {

template <unsigned Rows, unsigned Cols, unsigned Depth, unsigned Threads, unsigned Stages, bool Fused>
struct GemmTile {
  static constexpr unsigned warps = Threads / 32;
  // Warps side by side: two rows of warps for 128-thread tiles, the longer side split in four else.
  static constexpr unsigned warps_m = warps == 4 ? 2 : (Rows >= Cols ? 4 : 2);
  static constexpr unsigned warps_n = warps / warps_m;
  static constexpr unsigned warp_rows = Rows / warps_m;
  static constexpr unsigned warp_cols = Cols / warps_n;
  static constexpr unsigned frags_m = warp_rows / 16;
  static constexpr unsigned frags_n = warp_cols / 8;
  static constexpr unsigned chunks_per_row = Depth / 8;  // 16-byte copies of 8 values
  static constexpr unsigned stage_values = (Rows + Cols) * Depth;
  static_assert(warps * 32 == Threads && warps_m * warps_n == warps, "whole warps");
  static_assert(warp_rows % 16 == 0 && warp_cols % 8 == 0 && Depth % 16 == 0, "whole fragments");
  static_assert(!Fused || frags_n % 2 == 0, "gate and up fragments in pairs");
};

// The weight row that tile row `j` of a fused tile reads: blocks of 8 alternate between the gate
// rows and the up rows of the same 8 output columns, so one thread holds both sums of an output.
__device__ __forceinline__ uint64_t fused_weight_row(unsigned j, uint64_t first_output, uint64_t half_n) {
  uint64_t column = first_output + (j / 16) * 8 + (j % 8);
  return (j / 8) % 2 == 0 ? column : half_n + column;
}

template <unsigned Rows, unsigned Cols, unsigned Depth, unsigned Threads, unsigned Stages, bool Fused>
__device__ void gemm_tile(const bf16* __restrict__ a, const bf16* __restrict__ w, bf16* __restrict__ c, unsigned m,
                          unsigned n, unsigned k) {
  using T = GemmTile<Rows, Cols, Depth, Threads, Stages, Fused>;
  PELK_DYNAMIC_SHARED(bf16, shared);
  const unsigned tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const unsigned tiles_n = n / Cols;
  const uint64_t row0 = uint64_t(blockIdx.x / tiles_n) * Rows;
  const uint64_t col0 = uint64_t(blockIdx.x % tiles_n) * Cols;
  const unsigned steps = k / Depth;

  // Copy depth step `s` of both operands into stage `s % Stages`; rows past m are zero.
  auto fill = [&](unsigned s) {
    bf16* sa = shared + (s % Stages) * T::stage_values;
    bf16* sw = sa + Rows * Depth;
    const uint64_t k0 = uint64_t(s) * Depth;
    for (unsigned i = tid; i < (Rows + Cols) * T::chunks_per_row; i += Threads) {
      unsigned r = i / T::chunks_per_row, part = (i % T::chunks_per_row) * 8;
      if (r < Rows) {
        bool live = row0 + r < m;
        const bf16* src = a + (live ? (row0 + r) * k + k0 + part : 0);
        copy_16_async(sa + r * Depth + part, src, live);
      } else {
        unsigned j = r - Rows;
        uint64_t wr = Fused ? fused_weight_row(j, col0 / 2, n / 2) : col0 + j;
        copy_16_async(sw + j * Depth + part, w + wr * k + k0 + part, true);
      }
    }
  };

  float acc[T::frags_m][T::frags_n][4];
  for (unsigned i = 0; i < T::frags_m; ++i)
    for (unsigned j = 0; j < T::frags_n; ++j)
      for (unsigned e = 0; e < 4; ++e) acc[i][j][e] = 0.0f;

  const unsigned wm = warp / T::warps_n, wn = warp % T::warps_n;
  for (unsigned s = 0; s + 1 < Stages; ++s) {
    if (s < steps) fill(s);
    copy_commit();
  }
  for (unsigned s = 0; s < steps; ++s) {
    copy_wait<Stages - 2>();  // step s has landed
    __syncthreads();          // for every thread, and every thread is done with step s - 1
    if (s + Stages - 1 < steps) fill(s + Stages - 1);
    copy_commit();
    const bf16* sa = shared + (s % Stages) * T::stage_values + wm * T::warp_rows * Depth;
    const bf16* sw = shared + (s % Stages) * T::stage_values + Rows * Depth + wn * T::warp_cols * Depth;
    for (unsigned kk = 0; kk < Depth; kk += 16)
      for (unsigned i = 0; i < T::frags_m; ++i)
        for (unsigned j = 0; j < T::frags_n; ++j)
          warp_mma_16x8x16(sa + i * 16 * Depth + kk, sw + j * 8 * Depth + kk, Depth, lane, acc[i][j]);
  }
  copy_wait<0>();

  // Fragment element e of lane: row g (+8 for e >= 2), columns 2t and 2t + 1.
  const unsigned g = lane / 4, t = lane % 4;
  for (unsigned i = 0; i < T::frags_m; ++i) {
    for (unsigned half = 0; half < 2; ++half) {
      uint64_t row = row0 + wm * T::warp_rows + i * 16 + g + half * 8;
      if (row >= m) continue;
      if constexpr (Fused) {
        const uint64_t out_n = n / 2;
        for (unsigned j = 0; j < T::frags_n; j += 2) {
          uint64_t col = col0 / 2 + (wn * T::warp_cols / 8 + j) / 2 * 8 + 2 * t;
          float y0 = silu(acc[i][j][half * 2]) * acc[i][j + 1][half * 2];
          float y1 = silu(acc[i][j][half * 2 + 1]) * acc[i][j + 1][half * 2 + 1];
          store_bf16_pair(c + row * out_n + col, y0, y1);
        }
      } else {
        for (unsigned j = 0; j < T::frags_n; ++j) {
          uint64_t col = col0 + wn * T::warp_cols + j * 8 + 2 * t;
          store_bf16_pair(c + row * n + col, acc[i][j][half * 2], acc[i][j][half * 2 + 1]);
        }
      }
    }
  }
}

}  // namespace pelk_kernels

using namespace pelk_kernels;

// Every tile kernel: (A, W, C, m, n, k); grid ceil(m / rows) x (n / cols) blocks of `threads`.
#define PELK_GEMM_TILE(name, rows, cols, depth, threads, stages, fused)                                   \
  extern "C" __global__ void __launch_bounds__(threads)                                                  \
      name(const bf16* a, const bf16* w, bf16* c, unsigned m, unsigned n, unsigned k) {                  \
    gemm_tile<rows, cols, depth, threads, stages, fused>(a, w, c, m, n, k);                             \
  }                                                                                                      \
  PELK_KERNEL(name, threads)

PELK_GEMM_TILE(pk_61, 128, 128, 64, 128, 3, false)
PELK_GEMM_TILE(pk_62, 128, 128, 32, 128, 4, false)
PELK_GEMM_TILE(pk_63, 128, 256, 64, 256, 2, false)
PELK_GEMM_TILE(pk_64, 128, 256, 32, 256, 3, false)
PELK_GEMM_TILE(pk_65, 256, 128, 64, 256, 2, false)
PELK_GEMM_TILE(pk_66, 256, 128, 32, 256, 3, false)
PELK_GEMM_TILE(pk_67, 64, 64, 64, 128, 3, false)
PELK_GEMM_TILE(pk_68, 128, 256, 64, 256, 2, true)
PELK_GEMM_TILE(pk_69, 128, 256, 32, 256, 3, true)
PELK_GEMM_TILE(pk_70, 256, 128, 32, 256, 3, true)
PELK_GEMM_TILE(pk_71, 64, 64, 64, 128, 3, false)
