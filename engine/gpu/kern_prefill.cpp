/*
 * Loads the streaming prefill's kernels and launches its products over a work list of expert
 * pieces. The up product fills the intermediate buffer and the down product reads it, so they must
 * be queued in that order on one stream. Both take their grid width from the list's tile table,
 * which has to be built for the tile size of the kernel about to run; retile_work_list switches
 * it.
 */
#include "gpu/kern_prefill.h"

#include <utility>

namespace pelk {

namespace {

Status look(CUmodule module, CUfunction& slot, const char* name, uint32_t max_shared) {
  auto f = get_kernel(module, name);
  if (!f) return std::move(f).error();
  // 0 leaves the kernel's limit alone. CUDA refuses a launch that asks for more dynamic shared
  // memory than the limit, so the sizes set at load must cover those the launchers pass.
  if (max_shared)
    if (Status e = set_kernel_max_shared(*f, max_shared)) return e;
  slot = *f;
  return std::nullopt;
}

uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

}  // namespace

// Builds a running sum, with the total in the slot after the last entry. Rows of 100, 64 and 1
// give 0, 2, 3, 4 for 64-row tiles and 0, 1, 2, 3 for 128-row tiles. `count` must not exceed
// kListEntries.
void retile_work_list(ProductWorkList& list, uint32_t tile_rows) {
  list.tiles_before[0] = 0;
  for (uint32_t i = 0; i < list.count; ++i)
    list.tiles_before[i + 1] = list.tiles_before[i] + int32_t(ceil_div(uint32_t(list.rows[i]), tile_rows));
}

Status load_prefill_product_kernels(CUmodule module, PrefillKernels& k) {
  if (Status e = look(module, k.pk_34, "pk_34", 65536)) return e;
  if (Status e = look(module, k.pk_35, "pk_35", 49152)) return e;
  return look(module, k.pk_32, "pk_32", 81920);
}

Status load_prefill_helper_kernels(CUmodule module, PrefillKernels& k) {
  if (Status e = look(module, k.pk_5, "pk_5", 0)) return e;
  return look(module, k.pk_13, "pk_13", 0);
}

Status launch_up_product(const PrefillKernels& k, CUstream stream, const ProductLaunch& a, ProductWorkList list,
                         bool wide) {
  CUdeviceptr input = a.input, tokens = a.sorted_tokens, codes = a.ring_codes, book = a.ring_codebook,
              inter = a.intermediate;
  float clamp = a.clamp;
  LaunchArgs args{&input, &tokens, &codes, &book, &inter, &list, &clamp};
  // Must come from 128-row tiles when `wide`, else from 64-row tiles; nothing here checks it.
  const uint32_t tiles = uint32_t(list.tiles_before[list.count]);
  if (wide) return launch_kernel(k.pk_34, tiles, kPrefillNeurons / 64, 1, 256, 1, 1, 65536, stream, args);
  return launch_kernel(k.pk_35, tiles, kPrefillNeurons / 64, 1, 128, 1, 1, 49152, stream, args);
}

Status launch_down_product(const PrefillKernels& k, CUstream stream, const ProductLaunch& a, ProductWorkList list) {
  CUdeviceptr inter = a.intermediate, tokens = a.sorted_tokens, weights = a.sorted_weights, codes = a.ring_codes,
              book = a.ring_codebook, output = a.output;
  LaunchArgs args{&inter, &tokens, &weights, &codes, &book, &output, &list};
  // A list tiled at 128 rows for the wide up product must be retiled to 64 first, or the grid
  // would be too small.
  const uint32_t tiles = uint32_t(list.tiles_before[list.count]);
  return launch_kernel(k.pk_32, tiles, kPrefillColumns / 256, 1, 256, 1, 1, 81920, stream, args);
}

Status launch_ternary_expansion(const PrefillKernels& k, CUstream stream, CUdeviceptr staged_codes,
                                CUdeviceptr staged_codebook, CUdeviceptr codes, CUdeviceptr codebook, uint32_t rows,
                                uint32_t columns) {
  LaunchArgs args{&staged_codes, &staged_codebook, &codes, &codebook, &rows, &columns};
  // Widened before multiplying so a large product can't wrap. 640 rows of 2560 columns give 640 x
  // 128 = 81920 items, or 320 blocks.
  return launch_kernel(k.pk_13, ceil_div(uint64_t(rows) * (columns / 20), 256), 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_host_share_add(const PrefillKernels& k, CUstream stream, CUdeviceptr output, CUdeviceptr host,
                             uint32_t n) {
  LaunchArgs args{&output, &host, &n};
  // One thread a value: 1000 values take 4 blocks.
  return launch_kernel(k.pk_5, ceil_div(n, 256), 1, 1, 256, 1, 1, 0, stream, args);
}

}  // namespace pelk
