// The qwen4x experts step's kernel set, looked up with that step's scratch, and the launchers of
// its MoE kernels over the fixed hidden size 2560 (grid y of 5 blocks of 512 threads a row), with
// the split rule of its pair kernels and the argument arrays of the experts products.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

inline constexpr uint32_t kQxWidth = 2560;

// Twenty kernels in the order they are looked up; pk_144 to pk_142 are the step's slots 12 to 17.
struct QxKernels {
  CUfunction pk_144 = nullptr, pk_75 = nullptr, pk_146 = nullptr, pk_143 = nullptr, pk_145 = nullptr,
             pk_142 = nullptr, pk_173 = nullptr, pk_175 = nullptr, pk_176 = nullptr, pk_177 = nullptr,
             pk_178 = nullptr, pk_179 = nullptr, pk_180 = nullptr, pk_181 = nullptr, pk_182 = nullptr,
             pk_137 = nullptr, pk_184 = nullptr, pk_149 = nullptr, pk_167 = nullptr, pk_196 = nullptr;
};
inline constexpr size_t kQxKernelCount = 20;
// Each handle of the set with its name, in lookup order.
std::array<std::pair<CUfunction*, const char*>, kQxKernelCount> qx_kernel_slots(QxKernels& k);

// The parallel split of the pair kernels for c pairs: 16, 8, 4, 2 or 1 as c passes 32, 64, 128
// and 256, bounded by 4096 / c, and a divisor of 640 that leaves a multiple of 4.
uint32_t qx_split(uint64_t count);

// pk_144 over `rows` rows: (input a, 2560, b, c, d): a's rows copied into b (the step's device
// activations) and c (the routed f32 accumulator) zeroed; either may be 0; d is not read.
Status launch_qx_s12(const QxKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c, CUdeviceptr d,
                     uint32_t rows);
// pk_75 over n pairs: (a, b, c, n, value): the top-k's int64 ids a as the pairs' expert ids b
// (-1 for an id outside 0 .. value - 1, value the number of experts), and -1 in every place of c
// (may be 0).
Status launch_qx_s13(const QxKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c, uint32_t n,
                     int32_t value);
// pk_146 on a (40, y) grid: seven buffers, value, flag. For the y pairs of an item (buffers: input
// rows bf16, the item's pair numbers int32, places by pair int64, expert ids by pair int64, the
// place table, gate-and-up sums out [y x 1280] f32, not read): each pair's gate and up sums from its
// place; value = k, flag 1: pair p reads input row p / k, 0: item row i reads input row i. A pair
// without a place (-1) is left alone.
Status launch_moe_pk146(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 7>& buffers, int32_t value,
                        uint32_t y, bool flag);
// pk_143 on a (v, y) grid: seven buffers, v, the largest float, flag. Buffers: the gate-and-up
// sums, pair numbers, places, expert ids, place table, partial rows out [pairs x v x 2560] f32,
// not read. Split s of each pair: h = silu(min(g, L)) x clamp(u, L) of its 640 / v neurons
// (L the float), through the down matrix into partial row p x v + s; flag 1: a pair without a place
// gets zero rows, 0: none.
Status launch_moe_pk143(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 7>& buffers, uint32_t v,
                        uint32_t y, bool flag);
// pk_145 over `rows` rows: six buffers and two values (a = k, b = v). Buffers: partial rows,
// routing weights f32, places int64, base rows f32 (or 0), host sums f32 (or 0), output rows f32:
// out = base + sum over the token's choices with a place of weight x (sum of its v partials) +
// host.
Status launch_qx_s16(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 6>& buffers, int32_t a,
                     int32_t b, uint32_t rows);
// pk_137 over n rows of 2560 values: (input, output, n x 2560): bf16 output rows (the gated
// shared expert's) plus the f32 input rows, rounded once.
Status launch_moe_s15(const QxKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr output, uint32_t n);

// The device record the pair kernels (pk_146, pk_143) read a layer's expert cache by: the places'
// codes and codebooks buffers, the bytes of one place in each, then one word an expert of its code
// widths (the gate-and-up's in bits 0-7, the down's in bits 8-15; 2, 3 or 4 bits). A place's codes
// hold the down matrix (640 rows of 2560 codes) and then the gate-and-up (1280 rows); its codebooks
// hold 2^width bf16 values a row in the same order.
struct QxPlaceTableHead {
  uint64_t codes = 0, codebooks = 0, codes_bytes = 0, codebook_bytes = 0;
};
static_assert(sizeof(QxPlaceTableHead) == 32);
// The table's bytes: the head, then the experts' words.
std::vector<uint8_t> qx_place_table(const QxPlaceTableHead& head, const std::vector<uint32_t>& widths);
inline uint32_t qx_widths(uint32_t gate_up, uint32_t down) { return gate_up | down << 8; }

// The shared expert of 1 to 8 rows, fused: gate-and-up with SiLU (pk_175 to pk_178 by rows 1, 2,
// 3-4, 5-8; grid (c - 1) / 8 + 2, the last block the gate's logits) into h [n x c] and the gate
// [n] f32, then the down product gated by sigmoid (pk_179 to pk_182, grid 80) into out [n x 2560].
// Int8 rows with one f32 scale a row; c the shared intermediate width. Rows outside 1 to 8 or a c
// of 0 are refused: "a fused shared expert of {} rows of {} neurons: 1 to 8 rows are fused".
Status launch_shared_gate_up(const QxKernels& k, CUstream stream, CUdeviceptr x, CUdeviceptr codes, CUdeviceptr scales,
                             CUdeviceptr gate_vector, CUdeviceptr h, CUdeviceptr gate, uint32_t n, uint32_t c);
Status launch_shared_down(const QxKernels& k, CUstream stream, CUdeviceptr h, CUdeviceptr codes, CUdeviceptr scales,
                          CUdeviceptr gate, CUdeviceptr out, uint32_t n, uint32_t c);
// The larger batches' pieces: int8 rows [f x d] made bf16 into [e x c] (pk_167, grid
// ceil(c x e / 1024)); out [n x c] = silu(gate) x up of [n x 2c] (pk_184, grid ceil(c x n / 256));
// rows [n x 2560] scaled by sigmoid of their bf16 gate logits (pk_149, grid 10 n).
Status launch_int8_rows(const QxKernels& k, CUstream stream, CUdeviceptr src, CUdeviceptr scales, CUdeviceptr dst,
                        uint32_t f, uint32_t d, uint32_t e, uint32_t c);
Status launch_silu_multiply(const QxKernels& k, CUstream stream, CUdeviceptr in, CUdeviceptr out, uint32_t c,
                            uint32_t n);
Status launch_gate_rows(const QxKernels& k, CUstream stream, CUdeviceptr gate, CUdeviceptr rows, uint32_t n);

// Records of the experts products' argument values, and the arrays in the kernels' parameter order.
struct ExpertArgs {
  CUdeviceptr a = 0, b = 0, c = 0;  // bytes 0, 8, 16
  int32_t d = 0, e = 0, f = 0, g = 0;  // bytes 24, 28, 32, 36
};
LaunchArgs expert_launch_args(ExpertArgs& r);  // a d b c e f g

struct ExpertArgsB {
  CUdeviceptr a = 0, b = 0;  // bytes 0, 8
  int32_t c = 0, d = 0;      // bytes 16, 20
};
LaunchArgs expert_launch_args_b(ExpertArgsB& r);  // a b c d

}  // namespace pelk
