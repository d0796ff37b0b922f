// The streaming prefill's kernels and their launchers: the up products of a work list in 64-row
// tiles (pk_35) and 128-row tiles (pk_34), the down product (pk_32), the ternary expansion (pk_13)
// and the addition of the host's share (pk_5), over experts of 2560 columns and 640 neurons.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

inline constexpr uint32_t kPrefillColumns = 2560;
inline constexpr uint32_t kPrefillNeurons = 640;
inline constexpr uint32_t kListEntries = 16;
inline constexpr uint32_t kListRows = 16384;

// Up to 16 experts' pieces of the sorted pairs, passed by value to every product kernel.
struct ProductWorkList {
  uint32_t count = 0;
  int32_t start_row[kListEntries]{};    // the entry's first position in the sorted pairs
  int32_t rows[kListEntries]{};         // its pairs
  int32_t rows_before[kListEntries]{};  // pairs of the earlier entries of the list
  int32_t tiles_before[kListEntries + 1]{};  // entry i's first tile; [count]: the list's tiles
  uint64_t up_codes[kListEntries]{};
  uint64_t down_codes[kListEntries]{};
  uint64_t up_codebook[kListEntries]{};
  uint64_t down_codebook[kListEntries]{};
  int32_t up_width[kListEntries]{};
  int32_t down_width[kListEntries]{};
};
static_assert(sizeof(ProductWorkList) == 904);
static_assert(offsetof(ProductWorkList, start_row) == 4 && offsetof(ProductWorkList, rows) == 68 &&
              offsetof(ProductWorkList, rows_before) == 132 && offsetof(ProductWorkList, tiles_before) == 196 &&
              offsetof(ProductWorkList, up_codes) == 264 && offsetof(ProductWorkList, down_codes) == 392 &&
              offsetof(ProductWorkList, up_codebook) == 520 && offsetof(ProductWorkList, down_codebook) == 648 &&
              offsetof(ProductWorkList, up_width) == 776 && offsetof(ProductWorkList, down_width) == 840);

// Rewrites tiles before with tiles of `tile_rows` rows (a partial tile counts whole).
void retile_work_list(ProductWorkList& list, uint32_t tile_rows);
inline uint32_t work_list_rows(const ProductWorkList& list) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < list.count; ++i) n += uint32_t(list.rows[i]);
  return n;
}

struct PrefillKernels {
  CUfunction pk_35 = nullptr, pk_32 = nullptr, pk_34 = nullptr, pk_5 = nullptr, pk_13 = nullptr;
};

// The three product kernels, each with its largest dynamic shared memory set.
Status load_prefill_product_kernels(CUmodule module, PrefillKernels& k);
// pk_5 and pk_13.
Status load_prefill_helper_kernels(CUmodule module, PrefillKernels& k);

struct ProductLaunch {
  CUdeviceptr input = 0;          // bf16, tokens x 2560
  CUdeviceptr sorted_tokens = 0;  // i32 per sorted pair
  CUdeviceptr sorted_weights = 0; // f32 per sorted pair
  CUdeviceptr ring_codes = 0, ring_codebook = 0;  // the bases the slices' offsets start from
  CUdeviceptr intermediate = 0;   // bf16, 16384 x 640
  CUdeviceptr output = 0;         // f32, tokens x 2560
  float clamp = 0;
};
// The up product of a list whose tiles before are of 64 rows (pk_35) or 128 rows (pk_34).
Status launch_up_product(const PrefillKernels& k, CUstream stream, const ProductLaunch& a, ProductWorkList list,
                         bool wide);
// The down product of a list in 64-row tiles.
Status launch_down_product(const PrefillKernels& k, CUstream stream, const ProductLaunch& a, ProductWorkList list);
Status launch_ternary_expansion(const PrefillKernels& k, CUstream stream, CUdeviceptr staged_codes,
                                CUdeviceptr staged_codebook, CUdeviceptr codes, CUdeviceptr codebook, uint32_t rows,
                                uint32_t columns);
// output += host over n values.
Status launch_host_share_add(const PrefillKernels& k, CUstream stream, CUdeviceptr output, CUdeviceptr host,
                             uint32_t n);

}  // namespace pelk
