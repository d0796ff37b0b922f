#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "model_embed.h"
#include "model_policy.h"
#include "weights_dense.h"

namespace pelk {
namespace {

float from_bf16(uint16_t v) {
  uint32_t bits = uint32_t(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST(HashTokenBlocks, OneBlockIsOneGroupInPromptOrder) {
  std::vector<uint32_t> ids = {130, 128, 191, 130};
  EmbedGroups g = hash_token_blocks(ids);
  ASSERT_EQ(g.blocks, std::vector<uint32_t>{2});
  ASSERT_EQ(g.groups.size(), 1u);
  EXPECT_EQ(g.groups[0].blocks, std::vector<uint32_t>{2});
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (auto p : g.groups[0].placements) got.emplace_back(p.position, p.scratch_row);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 0}, {2, 63}, {3, 2}}));
}

TEST(HashTokenBlocks, ThirtyThreeBlocksMakeTwoGroups) {
  // Blocks given in descending order: numbering follows the ascending order of blocks, not the prompt.
  std::vector<uint32_t> ids;
  for (uint32_t b = 33; b-- > 0;) ids.push_back(b * 64 + 5);
  EmbedGroups g = hash_token_blocks(ids);
  ASSERT_EQ(g.blocks.size(), 33u);
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_EQ(g.groups[0].blocks.size(), 32u);
  EXPECT_EQ(g.groups[1].blocks, std::vector<uint32_t>{32});
  ASSERT_EQ(g.groups[1].placements.size(), 1u);
  EXPECT_EQ(g.groups[1].placements[0].position, 0u);  // the first id is in block 32
  EXPECT_EQ(g.groups[1].placements[0].scratch_row, 5u);
  ASSERT_EQ(g.groups[0].placements.size(), 32u);
  EXPECT_EQ(g.groups[0].placements[0].position, 1u);
  EXPECT_EQ(g.groups[0].placements[0].scratch_row, 31u * 64 + 5);
  EXPECT_EQ(g.groups[0].placements[31].scratch_row, 5u);
}

TEST(HashTokenBlocks, EveryIdFindsItsOwnEmbeddingRow) {
  std::vector<uint32_t> ids = {7, 9000, 64, 7, 151935, 3000, 63, 9001};
  EmbedGroups g = hash_token_blocks(ids);
  size_t placed = 0;
  for (const EmbedGroup& group : g.groups)
    for (Placement p : group.placements) {
      uint32_t block = group.blocks.at(p.scratch_row / 64);
      EXPECT_EQ(block * 64 + p.scratch_row % 64, ids[p.position]);
      ++placed;
    }
  EXPECT_EQ(placed, ids.size());
  EXPECT_TRUE(hash_token_blocks({}).groups.empty());
}

TEST(ProductPolicy, RowsAndGpuDecideCublasOwnGemmAndCapacity) {
  struct Case {
    uint64_t rows;
    int32_t major, minor;
    bool loads;
    bool try_cublas, cublas, own_gemm, may_unpack;
    uint64_t capacity;
  } cases[] = {
      {32, 8, 6, true, false, false, true, true, 32},     // small steps never load cuBLAS
      {32, 7, 5, true, false, false, false, false, 32},   // nor use own tiles off 8.x/9.x
      {0, 8, 9, true, false, false, true, true, 4096},    // Ada never loads cuBLAS
      {0, 8, 6, true, true, true, false, true, 4096},     // cuBLAS loaded: it does large products
      {0, 8, 6, false, true, false, true, true, 4096},    // a failed load falls back to own tiles
      {0, 12, 0, false, true, false, false, false, 2048}, // no unpacking at all: smaller steps
      {65, 9, 0, false, true, false, true, true, 65},
  };
  for (const Case& c : cases) {
    ProductPolicy p = choose_product_policy(c.rows, c.major, c.minor, c.loads);
    SCOPED_TRACE(::testing::Message() << c.rows << " rows on " << c.major << "." << c.minor);
    EXPECT_EQ(p.try_cublas, c.try_cublas);
    EXPECT_EQ(p.cublas, c.cublas);
    EXPECT_EQ(p.own_gemm, c.own_gemm);
    EXPECT_EQ(p.may_unpack, c.may_unpack);
    EXPECT_EQ(p.rows, c.capacity);
  }
}

TEST(ProductPolicy, OnlyLargeProductsOverWholeTilesUnpack) {
  ProductPolicy own = choose_product_policy(0, 8, 6, false);
  EXPECT_FALSE(product_may_unpack(own, 64, 1024));
  EXPECT_TRUE(product_may_unpack(own, 65, 1024));
  EXPECT_FALSE(product_may_unpack(own, 65, 1000));
  ProductPolicy none = choose_product_policy(0, 7, 0, false);
  EXPECT_FALSE(product_may_unpack(none, 4096, 1024));
}

TEST(RopeTables, ShapesAndValues) {
  auto [c1, s1] = rope_tables(128, 1, 10000.0);
  ASSERT_EQ(c1.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(from_bf16(c1[i]), 1.0f);
    EXPECT_EQ(from_bf16(s1[i]), 0.0f);
  }
  EXPECT_EQ(rope_tables(64, 3, 10000.0).first.size(), 96u);
  EXPECT_TRUE(rope_tables(1, 100, 10000.0).first.empty());
  EXPECT_TRUE(rope_tables(1, 100, 10000.0).second.empty());

  // Against double-precision angles: within one bfloat16 step of the true value.
  const uint64_t d = 128, positions = 40;
  const double theta = 1000000.0;
  auto [cos_t, sin_t] = rope_tables(d, positions, theta);
  for (uint64_t p = 0; p < positions; ++p)
    for (uint64_t i = 0; i < d / 2; ++i) {
      double angle = double(p) / std::pow(theta, double(2 * i) / double(d));
      EXPECT_NEAR(from_bf16(cos_t[p * d / 2 + i]), std::cos(angle), 1.0 / 128) << p << " " << i;
      EXPECT_NEAR(from_bf16(sin_t[p * d / 2 + i]), std::sin(angle), 1.0 / 128) << p << " " << i;
    }
}

}  // namespace
}  // namespace pelk
