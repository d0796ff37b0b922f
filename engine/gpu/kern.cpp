/*
 * Loads the engine-wide kernels, picks a tile kernel for each matrix product and turns sizes into
 * launch grids. A product goes through dispatch_gemm, which asks choose_gemm_tile for a main tile,
 * may switch to the small tile, and ends in launch_gemm_tile, where the sizes are checked for the
 * last time. The shared launchers refuse unsupported sizes, then derive the grid and block size
 * and pass the addresses of their arguments to launch. load_generic_kernels has to succeed first,
 * since it fills the handles and raises the shared memory limit that attention needs.
 */
#include "gpu/kern.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace pelk {

const TileRow kSmallTileTable[2] = {
    {"pk_67", 64, 64, 64, 128, 3},
    {"pk_71", 64, 64, 64, 128, 3},
};
// Row order matters, because pick_tile falls back to the first tile that fits. The first row has
// the smallest column and depth steps of the table, 128 and 32, so it takes whatever product
// another row could take.
const TileRow kMainTileTable[6] = {
    {"pk_66", 256, 128, 32, 256, 3}, {"pk_63", 128, 256, 64, 256, 2}, {"pk_61", 128, 128, 64, 128, 3},
    {"pk_64", 128, 256, 32, 256, 3}, {"pk_62", 128, 128, 32, 128, 4}, {"pk_65", 256, 128, 64, 256, 2},
};
// As in the main table, the row with the smallest steps stands first and serves as the fallback.
const TileRow kFusedTileTable[3] = {
    {"pk_70", 256, 128, 32, 256, 3},
    {"pk_68", 128, 256, 64, 256, 2},
    {"pk_69", 128, 256, 32, 256, 3},
};

namespace {

// Equals what launch_pk_132 asks for with the default settings: 64 x 1024 + 4 x 4096 = 81920
// bytes. Raising attention_warps or attention_shared_kb needs a higher limit here, or the launch
// asks for more than the kernel is allowed.
constexpr uint32_t kAttentionMaxShared = 81920;
// log2(e) / sqrt(128): the softmax scale of a 128-wide head for base-2 exponentials.
constexpr float kAttentionScaleLog2 = 0.12751743f;

// The sum is made in 64 bits so that a value near the 32-bit maximum does not wrap to a small
// count; b must not be zero.
uint32_t ceil_div(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a) + b - 1) / b); }

// Columns and depth must divide exactly, while rows may be ragged and are not tested. The zero
// tests come first so that a tile with a zero step never reaches the modulo.
bool tile_fits(const TileKernel& t, uint32_t n, uint32_t k) {
  bool columns = t.cols == 0 ? n == 0 : n % t.cols == 0;
  bool depth = k == 0 || (t.depth != 0 && k % t.depth == 0);
  return columns && depth;
}

// The first fitting tile of the preferred name, else the first fitting tile, else none.
std::optional<size_t> pick_tile(std::span<const TileKernel> tiles, std::string_view preferred, uint32_t n,
                                uint32_t k) {
  for (size_t i = 0; i < tiles.size(); ++i)
    if (tiles[i].name == preferred && tile_fits(tiles[i], n, k)) return i;
  for (size_t i = 0; i < tiles.size(); ++i)
    if (tile_fits(tiles[i], n, k)) return i;
  return std::nullopt;
}

// The argument list holds addresses, so the values behind it must stay alive until this call
// returns; the launchers point at their own parameters and locals.
Status launch(CUfunction kernel, uint32_t gx, uint32_t gy, uint32_t block, uint32_t shared, CUstream stream,
              LaunchArgs args) {
  return launch_kernel(kernel, gx, gy, 1, block, 1, 1, shared, stream, args);
}

std::string vocabulary_refusal(int32_t width) { return "vocabulary " + std::to_string(width) + ": not supported"; }
std::string norm_refusal(uint32_t width) { return "a norm over " + std::to_string(width) + " elements: not supported"; }
std::string product_refusal(const char* what, uint32_t n, uint32_t k) {
  return std::string(what) + " with " + std::to_string(n) + " columns and " + std::to_string(k) +
         " deep is not one the engine runs";
}

}  // namespace

Result<GenericKernels, std::string> load_generic_kernels(const Device& device) {
  GenericKernels k;
  // Writes the slot only on success and hands back the lookup's error otherwise.
  auto look = [&](CUfunction& slot, const char* name) -> Status {
    auto f = get_kernel(device.module, name);
    if (!f) return std::move(f).error();
    slot = *f;
    return std::nullopt;
  };
  if (Status e = look(k.pk_132, "pk_132")) return err(std::move(*e));
  // The limit is set on the handle just looked up, ahead of any launch that asks for dynamic
  // shared memory.
  if (Status e = set_kernel_max_shared(k.pk_132, kAttentionMaxShared)) return err(std::move(*e));

  auto small = load_tile_kernels(device, kSmallTileTable);
  if (!small) return err(std::move(small).error());
  auto main = load_tile_kernels(device, kMainTileTable);
  if (!main) return err(std::move(main).error());
  k.small_tile = (*small)[0];
  k.small_tile_2 = (*small)[1];
  k.tiles = std::move(*main);

  // At least 1, so that the threshold of twice the SM count in dispatch_gemm is never zero.
  k.sm_count = uint32_t(std::max<int32_t>(device.sm_count, 1));
  auto fused = load_tile_kernels(device, kFusedTileTable);
  if (!fused) return err(std::move(fused).error());
  k.fused_tiles = std::move(*fused);

  // A kernel handle added to GenericKernels needs a row here, or a lookup of its own as pk_132
  // has; otherwise it stays null.
  const std::pair<CUfunction*, const char*> shared_kernels[] = {
      {&k.pk_105, "pk_105"}, {&k.pk_107, "pk_107"}, {&k.pk_106, "pk_106"}, {&k.pk_108, "pk_108"},
      {&k.pk_4, "pk_4"},     {&k.pk_38, "pk_38"},   {&k.pk_39, "pk_39"},   {&k.pk_187, "pk_187"},
      {&k.pk_190, "pk_190"}, {&k.pk_136, "pk_136"}, {&k.pk_192, "pk_192"}, {&k.pk_0, "pk_0"},
      {&k.pk_197, "pk_197"}, {&k.pk_41, "pk_41"},   {&k.pk_40, "pk_40"},   {&k.pk_109, "pk_109"},
      {&k.pk_191, "pk_191"}, {&k.pk_186, "pk_186"},
  };
  for (const auto& [slot, name] : shared_kernels)
    if (Status e = look(*slot, name)) return err(std::move(*e));
  return k;
}

size_t choose_gemm_tile(std::span<const TileKernel> tiles, uint32_t m, uint32_t n, uint32_t k) {
  if (tiles.empty()) return 0;
  // Tall products prefer the 256-row tile, and the others choose by column count. For m = 512, n =
  // 4096 prefers pk_61 and n = 20480 prefers pk_63. With k = 2080 neither depth step of 64
  // divides, so the choice falls back to pk_66.
  std::string_view preferred = m >= 1536 ? "pk_66" : n < 16384 ? "pk_61" : "pk_63";
  // Index 0 also stands for no fit, so the result alone does not prove that the tile can run the
  // product; launch_gemm_tile tests it again.
  return pick_tile(tiles, preferred, n, k).value_or(0);
}

Status dispatch_gemm(const GenericKernels& kernels, CUstream stream, CUdeviceptr a, CUdeviceptr w, CUdeviceptr c,
                     uint32_t m, uint32_t n, uint32_t k) {
  size_t index = choose_gemm_tile(kernels.tiles, m, n, k);
  if (index < kernels.tiles.size()) {
    const TileKernel& tile = kernels.tiles[index];
    // Counts the blocks the main tile would launch. For m = 100, n = 2048 and k = 2048, pk_61
    // gives 1 x 16 = 16; on 80 SMs that is below 160, so the small tile runs instead with 2 x 32 =
    // 64 blocks. A product with n = 64 fits no main tile, counts 0 blocks here and also goes to
    // the small tile.
    uint64_t blocks = uint64_t(ceil_div(m, std::max(tile.rows, 1u))) * (n / std::max(tile.cols, 1u));
    const TileKernel& small = kernels.small_tile;
    if (blocks < 2ull * kernels.sm_count && small.cols && small.depth && n % small.cols == 0 &&
        k % small.depth == 0)
      return launch_gemm_tile(small, stream, a, w, c, m, n, k);
  }
  return launch_gemm(kernels.tiles, stream, index, a, w, c, m, n, k);
}

Status launch_gemm(std::span<const TileKernel> tiles, CUstream stream, size_t index, CUdeviceptr a, CUdeviceptr w,
                   CUdeviceptr c, uint32_t m, uint32_t n, uint32_t k) {
  // The tables never yield an index outside the list; an empty list has no tile to run.
  if (index >= tiles.size()) return product_refusal("a product", n, k);
  return launch_gemm_tile(tiles[index], stream, a, w, c, m, n, k);
}

Status launch_gemm_tile(const TileKernel& tile, CUstream stream, CUdeviceptr a, CUdeviceptr w, CUdeviceptr c,
                        uint32_t m, uint32_t n, uint32_t k) {
  // Comes before the test for an empty product, so a wrong depth is refused even when there are no
  // rows.
  if (tile.cols == 0 || tile.depth == 0 || tile.rows == 0 || n % tile.cols != 0 || k % tile.depth != 0)
    return product_refusal("a product", n, k);
  // No rows or no columns: nothing to compute (a grid of no blocks is not a launch).
  if (m == 0 || n == 0) return std::nullopt;
  // Rows round up and columns divide exactly: m = 300 and n = 512 on a 256 x 128 tile make 2 x 4 =
  // 8 blocks. The true m goes to the kernel along with the grid.
  uint32_t grid = uint32_t(uint64_t(ceil_div(m, tile.rows)) * (n / tile.cols));
  return launch(tile.kernel, grid, 1, tile.threads, tile.shared_bytes, stream, {&a, &w, &c, &m, &n, &k});
}

Status launch_gemm_wide(std::span<const TileKernel> fused_tiles, CUstream stream, CUdeviceptr a, CUdeviceptr w,
                        CUdeviceptr c, uint32_t m, uint32_t n, uint32_t k) {
  // Here a missing fit stays visible and gets its own refusal, unlike the index 0 of
  // choose_gemm_tile. With m = 1000, n = 384 and k = 64, pk_68 fails on its 256 columns and pk_70
  // takes the product.
  auto index = pick_tile(fused_tiles, m >= 1536 ? "pk_70" : "pk_68", n, k);
  if (!index) return product_refusal("a fused product", n, k);
  return launch_gemm(fused_tiles, stream, *index, a, w, c, m, n, k);
}

// ---- the shared kernels ------------------------------------------------------------------------

Status check_norm_width(uint32_t width) {
  if (width < 1 || width > 8192) return norm_refusal(width);
  return std::nullopt;
}

// Rounds narrow widths up to a multiple of 32 threads, so 100 gives 128, and stops at 1024, CUDA's
// limit for a block. A width of 0 would give an empty block, which is why the launchers call
// check_norm_width first.
uint32_t norm_block_size(uint32_t width) { return width < 1024 ? (width + 31) / 32 * 32 : 1024; }

Status launch_pk_0(const GenericKernels& k, CUstream stream, CUdeviceptr logits, int32_t width, uint32_t rows,
                   CUdeviceptr ids, CUdeviceptr values) {
  if (width % 8 != 0) return vocabulary_refusal(width);
  return launch(k.pk_0, rows, 1, 1024, 0, stream, {&logits, &width, &ids, &values});
}

Status launch_pk_197(const GenericKernels& k, CUstream stream, CUdeviceptr logits, int32_t width, uint32_t rows,
                     CUdeviceptr ids, CUdeviceptr values) {
  // A row has to hold at least the 64 candidates that the kernel returns for it.
  if (width % 8 != 0 || width < 64) return vocabulary_refusal(width);
  return launch(k.pk_197, rows, 1, 1024, 0, stream, {&logits, &width, &ids, &values});
}

Status launch_pk_41(const GenericKernels& k, CUstream stream, CUdeviceptr logits, int32_t width, uint32_t rows,
                    CUdeviceptr reference, float setting, CUdeviceptr output) {
  if (width % 8 != 0) return vocabulary_refusal(width);
  return launch(k.pk_41, rows, 1, 1024, 0, stream, {&logits, &width, &reference, &setting, &output});
}

Status launch_pk_190(const GenericKernels& k, CUstream stream, CUdeviceptr residual, CUdeviceptr delta,
                     CUdeviceptr weight, CUdeviceptr normed, uint32_t width, uint32_t rows, float eps) {
  if (Status s = check_norm_width(width)) return s;
  return launch(k.pk_190, rows, 1, norm_block_size(width), 0, stream, {&residual, &delta, &weight, &normed, &width, &eps});
}

Status launch_pk_187(const GenericKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight,
                     CUdeviceptr output, uint32_t width, uint32_t rows, float eps) {
  if (Status s = check_norm_width(width)) return s;
  return launch(k.pk_187, rows, 1, norm_block_size(width), 0, stream, {&input, &weight, &output, &width, &eps});
}

Status launch_pk_38(const GenericKernels& k, CUstream stream, CUdeviceptr source, int32_t row, uint32_t width,
                    CUdeviceptr destination) {
  // One block per 256 values, the last one possibly partial: a width of 1000 takes 4 blocks.
  return launch(k.pk_38, ceil_div(width, 256), 1, 256, 0, stream, {&source, &row, &width, &destination});
}

Status launch_pk_39(const GenericKernels& k, CUstream stream, CUdeviceptr source, CUdeviceptr pairs,
                    uint32_t pair_count, int32_t width, CUdeviceptr destination) {
  if (width % 8 != 0) return "rows of " + std::to_string(width) + " elements: not supported";
  // Without pairs the grid would be empty, which is not a valid launch, so this counts as success.
  if (pair_count == 0) return std::nullopt;
  return launch(k.pk_39, pair_count, 1, 256, 0, stream, {&source, &pairs, &width, &destination});
}

Status launch_pk_192(const GenericKernels& k, CUstream stream, CUdeviceptr gate_up, CUdeviceptr output,
                     uint32_t rows, uint32_t size) {
  if (size % 8 != 0) return "intermediate size " + std::to_string(size) + ": not supported";
  // The grid has one column per row and one line per 2048 values, so a size of 5120 takes 3 blocks
  // for each row.
  return launch(k.pk_192, rows, ceil_div(size, 2048), 256, 0, stream, {&gate_up, &output, &size});
}

Status launch_pk_136(const GenericKernels& k, CUstream stream, uint32_t rows, const QkNormLaunch& a) {
  // The argument list needs addresses of modifiable values, hence the local copy of the const
  // input.
  QkNormLaunch v = a;
  // Each row gets one block per query head and one per key-value head: 32 and 8 heads make 40.
  return launch(k.pk_136, rows, uint32_t(v.heads + v.kv_heads), 64, 0, stream,
                {&v.qkv, &v.stride, &v.q_norm, &v.k_norm, &v.cosines, &v.sines, &v.positions, &v.queries, &v.keys,
                 &v.heads, &v.kv_heads, &v.eps});
}

Status launch_pk_132(const GenericKernels& k, CUstream stream, const AttentionLaunch& a) {
  // A key-value head count of 0 cannot divide the query heads: refused with the same words.
  if (a.kv_heads <= 0 || a.heads % a.kv_heads != 0)
    return std::to_string(a.heads) + " query heads over " + std::to_string(a.kv_heads) + " key-value heads";
  AttentionLaunch v = a;
  float scale = kAttentionScaleLog2;
  // Must stay within kAttentionMaxShared, which was set on the kernel at load.
  uint32_t shared = k.attention_shared_kb * 1024 + k.attention_warps * 4096;
  // Every warp of 32 threads accounts for 16 rows. With the default 4 warps a block has 128
  // threads and covers 64 rows, so 100 rows need 2 blocks per head.
  uint32_t rows_per_block = 16 * k.attention_warps;
  return launch(k.pk_132, ceil_div(uint32_t(v.rows), rows_per_block), uint32_t(v.heads), 32 * k.attention_warps,
                shared, stream,
                {&v.queries, &v.query_stride, &v.kv, &v.output, &v.output_stride, &v.rows, &v.earlier, &v.heads,
                 &v.kv_heads, &scale});
}

}  // namespace pelk
