// The engine-wide kernel set: the bf16 GEMM tile kernels with their tile tables, the choice of a
// tile for a product and its launch, and the launchers of the kernels every model family shares.
//
// Every launcher checks its sizes first and returns its refusal before any launch, then launches on
// the stream it is given; none waits for the GPU. Products are C = A x W^T: A [m x k] token rows,
// W [n x k] weight rows, C [m x n], all row-major bf16 (engine/kernels/gemm.cu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// The tile tables: name, tile rows, tile columns, depth step, threads, stages.
extern const TileRow kSmallTileTable[2];  // pk_67, pk_71
extern const TileRow kMainTileTable[6];   // pk_66, pk_63, pk_61, pk_64, pk_62, pk_65
extern const TileRow kFusedTileTable[3];  // pk_70, pk_68, pk_69

struct GenericKernels {
  std::vector<TileKernel> tiles;        // the main table, in its order
  std::vector<TileKernel> fused_tiles;  // the fused table, in its order
  TileKernel small_tile;                // pk_67
  TileKernel small_tile_2;              // pk_71
  CUfunction pk_38 = nullptr, pk_39 = nullptr, pk_187 = nullptr, pk_190 = nullptr, pk_136 = nullptr,
             pk_192 = nullptr, pk_0 = nullptr, pk_197 = nullptr, pk_41 = nullptr, pk_40 = nullptr,
             pk_109 = nullptr, pk_191 = nullptr, pk_186 = nullptr, pk_105 = nullptr, pk_107 = nullptr,
             pk_106 = nullptr, pk_108 = nullptr, pk_4 = nullptr, pk_132 = nullptr;
  uint32_t sm_count = 1;  // at least 1
  uint32_t attention_warps = 4;
  uint32_t attention_shared_kb = 64;
};

// Looks every kernel of the set up in the device's module; the first failure is the error.
Result<GenericKernels, std::string> load_generic_kernels(const Device& device);

// The index of the tile for a product of m rows, n columns and depth k (0 when none fits).
size_t choose_gemm_tile(std::span<const TileKernel> tiles, uint32_t m, uint32_t n, uint32_t k);

// The product on the chosen main tile, or on the 64 x 64 small tile when the main tile's grid would
// not fill the GPU twice over.
Status dispatch_gemm(const GenericKernels& kernels, CUstream stream, CUdeviceptr a, CUdeviceptr w, CUdeviceptr c,
                     uint32_t m, uint32_t n, uint32_t k);
Status launch_gemm(std::span<const TileKernel> tiles, CUstream stream, size_t index, CUdeviceptr a, CUdeviceptr w,
                   CUdeviceptr c, uint32_t m, uint32_t n, uint32_t k);
Status launch_gemm_tile(const TileKernel& tile, CUstream stream, CUdeviceptr a, CUdeviceptr w, CUdeviceptr c,
                        uint32_t m, uint32_t n, uint32_t k);
// The fused gate-and-up product: W holds n = 2I rows (the gate rows, then the up rows); C receives
// SiLU(gate) x up, I values a row.
Status launch_gemm_wide(std::span<const TileKernel> fused_tiles, CUstream stream, CUdeviceptr a, CUdeviceptr w,
                        CUdeviceptr c, uint32_t m, uint32_t n, uint32_t k);

// ---- the shared kernels ------------------------------------------------------------------------

// Per-row argmax of `rows` rows of `width` logits: ids and values out.
Status launch_pk_0(const GenericKernels& k, CUstream stream, CUdeviceptr logits, int32_t width, uint32_t rows,
                   CUdeviceptr ids, CUdeviceptr values);
// Per-row 64 best candidates: ids and values out; width a multiple of 8 and at least 64.
Status launch_pk_197(const GenericKernels& k, CUstream stream, CUdeviceptr logits, int32_t width, uint32_t rows,
                     CUdeviceptr ids, CUdeviceptr values);
// A row sum over the logits with a float setting and per-row reference values.
Status launch_pk_41(const GenericKernels& k, CUstream stream, CUdeviceptr logits, int32_t width, uint32_t rows,
                    CUdeviceptr reference, float setting, CUdeviceptr output);
// Residual add and row norm.
Status launch_pk_190(const GenericKernels& k, CUstream stream, CUdeviceptr residual, CUdeviceptr delta,
                     CUdeviceptr weight, CUdeviceptr normed, uint32_t width, uint32_t rows, float eps);
// Row norm.
Status launch_pk_187(const GenericKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight,
                     CUdeviceptr output, uint32_t width, uint32_t rows, float eps);
// Copies row `row` of `width` values from the source rows into the destination.
Status launch_pk_38(const GenericKernels& k, CUstream stream, CUdeviceptr source, int32_t row, uint32_t width,
                    CUdeviceptr destination);
// Copies every placement pair's source row to its destination row; one block per pair.
Status launch_pk_39(const GenericKernels& k, CUstream stream, CUdeviceptr source, CUdeviceptr pairs,
                    uint32_t pair_count, int32_t width, CUdeviceptr destination);
// Query and key norm and rotation of every row of a QKV product: queries out heads x 128 a row,
// keys out kv_heads x 128 a row, at each row's rotary position.
struct QkNormLaunch {
  CUdeviceptr qkv = 0;
  int32_t stride = 0;
  CUdeviceptr q_norm = 0, k_norm = 0, cosines = 0, sines = 0, positions = 0, queries = 0, keys = 0;
  int32_t heads = 0, kv_heads = 0;
  float eps = 0;
};
Status launch_pk_136(const GenericKernels& k, CUstream stream, uint32_t rows, const QkNormLaunch& a);
// SiLU(gate half) x up half of `rows` gate-and-up rows into rows of `size` values.
Status launch_pk_192(const GenericKernels& k, CUstream stream, CUdeviceptr gate_up, CUdeviceptr output,
                     uint32_t rows, uint32_t size);
// Causal attention of `rows` query rows over the earlier positions and themselves.
struct AttentionLaunch {
  CUdeviceptr queries = 0;
  int32_t query_stride = 0;
  CUdeviceptr kv = 0;
  CUdeviceptr output = 0;
  int32_t output_stride = 0;
  int32_t rows = 0;
  int32_t earlier = 0;
  int32_t heads = 0;
  int32_t kv_heads = 0;
};
Status launch_pk_132(const GenericKernels& k, CUstream stream, const AttentionLaunch& a);

// "a norm over {} elements: not supported" outside 1 .. 8192.
Status check_norm_width(uint32_t width);
// The block size of the row norms for a width of 1 to 8192.
uint32_t norm_block_size(uint32_t width);

}  // namespace pelk
