// The generic kernel set: the tile choice, the refusals every launcher makes before it launches,
// and on the simulated device the loading of the set and which tile a product runs on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gpu/kern.h"
#include "packer/pack.h"
#include "sim_driver.h"

namespace pelk {
namespace {

// Tiles as the loader makes them, without a device (no kernel handles).
std::vector<TileKernel> tiles_of(std::span<const TileRow> table) {
  std::vector<TileKernel> out;
  for (const TileRow& r : table)
    out.push_back({r.name, nullptr, r.rows, r.cols, r.depth, r.threads, 2 * r.stages * (r.rows + r.cols) * r.depth});
  return out;
}

TEST(TileChoice, PicksByRowsColumnsAndDepth) {
  struct Case {
    uint32_t m, n, k;
    const char* want;
  } cases[] = {
      {1536, 4096, 4096, "pk_66"},  // many rows: 256-row tiles
      {1535, 4096, 4096, "pk_61"},
      {1535, 16384, 4096, "pk_63"},  // wide: 256-column tiles
      {1, 128, 0, "pk_61"},          // no depth: the depth test is skipped
      {1, 128, 32, "pk_66"},         // pk_61 steps 64 deep: the first tile that fits
      {2000, 256, 64, "pk_66"},
      {1, 96, 4096, "pk_66"},  // nothing fits: index 0
  };
  std::vector<TileKernel> tiles = tiles_of(kMainTileTable);
  for (const Case& c : cases)
    EXPECT_EQ(tiles[choose_gemm_tile(tiles, c.m, c.n, c.k)].name, c.want) << c.m << " x " << c.n << " x " << c.k;
  EXPECT_EQ(choose_gemm_tile({}, 1, 128, 64), 0u);
  EXPECT_EQ(tiles[0].shared_bytes, 73728u);
  EXPECT_EQ(tiles[1].shared_bytes, 98304u);
}

TEST(Launchers, RefuseBeforeAnyLaunch) {
  // The kernel handles are null: a launch would fail with the driver's words, not these.
  GenericKernels k;
  k.tiles = tiles_of(kMainTileTable);
  k.fused_tiles = tiles_of(kFusedTileTable);
  k.small_tile = tiles_of(kSmallTileTable)[0];
  AttentionLaunch uneven{.rows = 4, .heads = 32, .kv_heads = 6};
  AttentionLaunch no_kv{.rows = 4, .heads = 8, .kv_heads = 0};
  struct Case {
    Status got;
    const char* want;
  } cases[] = {
      {launch_gemm(k.tiles, nullptr, choose_gemm_tile(k.tiles, 1, 96, 4096), 0, 0, 0, 1, 96, 4096),
       "a product with 96 columns and 4096 deep is not one the engine runs"},
      {dispatch_gemm(k, nullptr, 0, 0, 0, 1, 96, 64), "a product with 96 columns and 64 deep is not one the engine runs"},
      {launch_gemm_tile(k.small_tile, nullptr, 0, 0, 0, 1, 128, 32),
       "a product with 128 columns and 32 deep is not one the engine runs"},
      {launch_gemm_wide(k.fused_tiles, nullptr, 0, 0, 0, 1, 64, 64),
       "a fused product with 64 columns and 64 deep is not one the engine runs"},
      {launch_gemm_wide(k.fused_tiles, nullptr, 0, 0, 0, 1, 256, 48),
       "a fused product with 256 columns and 48 deep is not one the engine runs"},
      {launch_pk_0(k, nullptr, 0, 12, 1, 0, 0), "vocabulary 12: not supported"},
      {launch_pk_197(k, nullptr, 0, 56, 1, 0, 0), "vocabulary 56: not supported"},  // a multiple of 8, below 64
      {launch_pk_41(k, nullptr, 0, 100, 1, 0, 1.0f, 0), "vocabulary 100: not supported"},
      {launch_pk_190(k, nullptr, 0, 0, 0, 0, 8193, 1, 1e-6f), "a norm over 8193 elements: not supported"},
      {launch_pk_187(k, nullptr, 0, 0, 0, 0, 1, 1e-6f), "a norm over 0 elements: not supported"},
      {launch_pk_39(k, nullptr, 0, 0, 3, 12, 0), "rows of 12 elements: not supported"},
      {launch_pk_192(k, nullptr, 0, 0, 1, 12), "intermediate size 12: not supported"},
      {launch_pk_132(k, nullptr, uneven), "32 query heads over 6 key-value heads"},
      {launch_pk_132(k, nullptr, no_kv), "8 query heads over 0 key-value heads"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.want;
    EXPECT_EQ(*c.got, c.want);
  }
  EXPECT_FALSE(launch_pk_39(k, nullptr, 0, 0, 0, 64, 0)) << "no pairs: nothing to launch";
}

TEST(Launchers, NormBlockFollowsTheWidth) {
  EXPECT_EQ(norm_block_size(8192), 1024u);
  EXPECT_EQ(norm_block_size(1024), 1024u);
  EXPECT_EQ(norm_block_size(100), 128u);
  EXPECT_EQ(norm_block_size(1), 32u);
}

// ---- on the simulated device ----------------------------------------------------------------

class KernDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (device_) return;  // the device lives as long as the process, as in the engine
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
  }
  void SetUp() override {
    if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  }
  // The tile part of the set, which the product tests need whatever else the image holds.
  GenericKernels tile_set(uint32_t sm_count) {
    GenericKernels k;
    auto main = load_tile_kernels(*device_, kMainTileTable);
    auto small = load_tile_kernels(*device_, kSmallTileTable);
    auto fused = load_tile_kernels(*device_, kFusedTileTable);
    EXPECT_TRUE(main && small && fused);
    k.tiles = *main;
    k.small_tile = (*small)[0];
    k.small_tile_2 = (*small)[1];
    k.fused_tiles = *fused;
    k.sm_count = sm_count;
    return k;
  }
  static Device* device_;
};
Device* KernDevice::device_ = nullptr;

TEST_F(KernDevice, LoadsTheSetOrNamesTheFirstKernelTheImageLacks) {
  auto k = load_generic_kernels(*device_);
  const char* order[] = {"pk_132", "pk_67",  "pk_71",  "pk_66",  "pk_63",  "pk_61",  "pk_64",  "pk_62",
                         "pk_65",  "pk_70",  "pk_68",  "pk_69",  "pk_105", "pk_107", "pk_106", "pk_108",
                         "pk_4",   "pk_38",  "pk_39",  "pk_187", "pk_190", "pk_136", "pk_192", "pk_0",
                         "pk_197", "pk_41",  "pk_40",  "pk_109", "pk_191", "pk_186"};
  for (const char* name : order) {
    if (get_kernel(device_->module, name)) continue;
    ASSERT_FALSE(k) << "loaded without " << name;
    EXPECT_EQ(k.error(), std::string(name) + ": named symbol not found (500)");
    return;
  }
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->tiles.size(), 6u);
  EXPECT_EQ(k->fused_tiles.size(), 3u);
  EXPECT_EQ(k->small_tile_2.name, "pk_71");
  EXPECT_EQ(k->sm_count, uint32_t(device_->sm_count));
  EXPECT_EQ(k->attention_warps, 4u);
  EXPECT_EQ(k->attention_shared_kb, 64u);
}

// Which kernel a product runs on (from the census), and that it computed A x W^T: the simulator
// sums in k order in float, which this reference repeats exactly.
TEST_F(KernDevice, DispatchRunsTheTileThePartsChoose) {
  struct Case {
    uint32_t sm_count, m, n, k;
    const char* want;
  } cases[] = {
      {80, 1, 4096, 64, "pk_67"},  // pk_61 would run 32 blocks, below 160: 64 x 64 tiles
      {80, 3, 128, 128, "pk_67"},
      {1, 1, 256, 64, "pk_61"},  // two blocks fill a GPU of one multiprocessor twice
      {80, 2, 128, 32, "pk_66"},  // too shallow for the small tile and for pk_61
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << " x " << c.k << " on " << c.sm_count);
    GenericKernels k = tile_set(c.sm_count);
    std::mt19937 rng(c.n + c.k);
    std::normal_distribution<float> normal;
    std::vector<uint16_t> a(size_t(c.m) * c.k), w(size_t(c.n) * c.k), out(size_t(c.m) * c.n);
    for (auto& v : a) v = f32_to_bf16_rne(normal(rng));
    for (auto& v : w) v = f32_to_bf16_rne(normal(rng));
    auto da = upload_device(a.data(), a.size() * 2);
    auto dw = upload_device(w.data(), w.size() * 2);
    auto dc = alloc_device_zeroed(out.size() * 2);
    ASSERT_TRUE(da && dw && dc);
    reset_kernel_census();
    Status s = dispatch_gemm(k, device_->stream, da->ptr, dw->ptr, dc->ptr, c.m, c.n, c.k);
    ASSERT_FALSE(s) << *s;
    ASSERT_FALSE(sync_stream(*device_));
    auto census = take_kernel_census();
    ASSERT_EQ(census.size(), 1u);
    EXPECT_EQ(census[0].name, c.want);
    EXPECT_EQ(census[0].launches, 1u);
    ASSERT_FALSE(read_device_16(*dc, 0, out));
    for (uint32_t i = 0; i < c.m; ++i)
      for (uint32_t j = 0; j < c.n; ++j) {
        float sum = 0;
        for (uint32_t d = 0; d < c.k; ++d) sum += bf16_to_f32(a[i * c.k + d]) * bf16_to_f32(w[j * c.k + d]);
        ASSERT_EQ(out[i * c.n + j], f32_to_bf16_rne(sum)) << "row " << i << " column " << j;
      }
  }
}

TEST_F(KernDevice, FusedProductPrefersItsTilesByRows) {
  struct Case {
    uint32_t m, n;
    const char* want;
  } cases[] = {{4, 256, "pk_68"}, {4, 128, "pk_70"}, {1536, 256, "pk_70"}};
  GenericKernels k = tile_set(80);
  for (const Case& c : cases) {
    uint32_t depth = 64;
    auto da = alloc_device_zeroed(uint64_t(c.m) * depth * 2);
    auto dw = alloc_device_zeroed(uint64_t(c.n) * depth * 2);
    auto dc = alloc_device_zeroed(uint64_t(c.m) * c.n);
    ASSERT_TRUE(da && dw && dc);
    reset_kernel_census();
    Status s = launch_gemm_wide(k.fused_tiles, device_->stream, da->ptr, dw->ptr, dc->ptr, c.m, c.n, depth);
    ASSERT_FALSE(s) << *s;
    ASSERT_FALSE(sync_stream(*device_));
    auto census = take_kernel_census();
    ASSERT_EQ(census.size(), 1u);
    EXPECT_EQ(census[0].name, c.want) << c.m << " x " << c.n;
  }
}

}  // namespace
}  // namespace pelk
