/*
 * Checks the host arithmetic that sizes and steers a dense engine, from plain numbers and without
 * opening a device. The token tests follow ids into blocks of 64 rows and groups of at most 32
 * blocks, then back again. The policy and sizing tests chain their calls as a build would: a
 * chosen policy decides which products unpack, and an attention sizing sets how many positions the
 * cache gets. The rest pins the choice of weight layout and the rotary tables. No state is shared,
 * so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "cli/prepare.h"
#include "models/dense/embed.h"
#include "models/dense/policy.h"
#include "models/dense/sizing.h"
#include "weights/dense.h"
#include "weights/layout_plan.h"

namespace pelk {
namespace {

// A bf16 is the upper half of a float, so widening it is exact: 0x3F80 becomes 0x3F800000, which
// is 1.0. The memcpy reinterprets the bits without breaking the aliasing rules.
float from_bf16(uint16_t v) {
  uint32_t bits = uint32_t(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A scratch row is the block's index within its group times 64, plus the id's row in the block.
// Here 130 = 2 * 64 + 2 lands in row 2, as block 2 has index 0. The repeated 130 keeps a placement
// of its own that points at the same scratch row.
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
  // The decrement sits in the condition because b is unsigned: the body sees 32 down to 0, and the
  // loop ends before a wrapped value could be used.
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
  // Position 1 holds the id of block 31, the last of the first group, so its row is 31 * 64 + 5 =
  // 1989.
  EXPECT_EQ(g.groups[0].placements[0].scratch_row, 31u * 64 + 5);
  EXPECT_EQ(g.groups[0].placements[31].scratch_row, 5u);
}

// Works backwards from each placement to the id it came from. The ids include repeats, neighbours
// in one block (9000 and 9001 in block 140) and both edges of a block: 64 is a first row, while 63
// and 151935 = 2373 * 64 + 63 are last rows.
TEST(HashTokenBlocks, EveryIdFindsItsOwnEmbeddingRow) {
  std::vector<uint32_t> ids = {7, 9000, 64, 7, 151935, 3000, 63, 9001};
  EmbedGroups g = hash_token_blocks(ids);
  size_t placed = 0;
  for (const EmbedGroup& group : g.groups)
    for (EmbedPlacement p : group.placements) {
      // `at` throws if a scratch row points past the group's own blocks, which fails the test
      // instead of reading beyond the list.
      uint32_t block = group.blocks.at(p.scratch_row / 64);
      EXPECT_EQ(block * 64 + p.scratch_row % 64, ids[p.position]);
      ++placed;
    }
  // The loop sees only the placements that exist; this count catches an id that was dropped or
  // placed twice.
  EXPECT_EQ(placed, ids.size());
  EXPECT_TRUE(hash_token_blocks({}).groups.empty());
}

TEST(ProductPolicy, RowsAndGpuDecideCublasOwnGemmAndCapacity) {
  // `loads` is the answer a cuBLAS load would give, and `try_cublas` tells whether it was asked
  // for at all. A row count of 0 leaves the capacity to the policy, while any other count is kept
  // as it is. 65 rows is the first count at which cuBLAS is tried.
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

// A product must have more than 64 rows to unpack, hence the pair 64 and 65. The last policy has
// neither cuBLAS nor own tiles, so even 4096 rows stay packed.
TEST(ProductPolicy, OnlyLargeProductsOverWholeTilesUnpack) {
  ProductPolicy own = choose_product_policy(0, 8, 6, false);
  EXPECT_FALSE(product_may_unpack(own, 64, 1024));
  EXPECT_TRUE(product_may_unpack(own, 65, 1024));
  EXPECT_FALSE(product_may_unpack(own, 65, 1000));
  ProductPolicy none = choose_product_policy(0, 7, 0, false);
  EXPECT_FALSE(product_may_unpack(none, 4096, 1024));
}

ModelConfig tiny_qwen3(bool tied) {
  ModelConfig c;
  c.hidden_size = 256;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 128;
  c.intermediate_size = 512;
  c.vocab_size = 1024;
  c.tie_word_embeddings = tied;
  return c;
}

TEST(DenseSizing, BytesAndProductShapes) {
  // Counted matrix by matrix: q, k, v, o, gate, up, down per layer, then the embeddings.
  const uint64_t layer = 512 * 256 + 256 * 256 + 256 * 256 + 256 * 512 + 3 * 512 * 256;
  // One layer has 786432 elements. Two layers and one embedding matrix make 1835008, or 3670016
  // bytes at 2 bytes each; untied weights count a second matrix of 1024 x 256.
  EXPECT_EQ(dense_bf16_bytes(tiny_qwen3(true)), 2 * (2 * layer + 1024 * 256));
  EXPECT_EQ(dense_bf16_bytes(tiny_qwen3(false)), 2 * (2 * layer + 2 * 1024 * 256));
  // The two layers share their shapes, so these are listed for one layer, with q, k and v joined
  // into 1024 rows, and gate and up joined likewise. The final 1024 x 256 is the vocabulary's
  // matrix. Equal shapes are not merged.
  EXPECT_EQ(dense_product_shapes(tiny_qwen3(true)),
            (std::vector<MatrixShape>{{1024, 256}, {256, 512}, {1024, 256}, {256, 512}, {1024, 256}}));
}

// A limit of 0 means none is set, and asking for exactly the limit is allowed.
TEST(DenseSizing, RequestRefusals) {
  ModelConfig c = tiny_qwen3(true);
  EXPECT_EQ(check_dense_request(c, 4096, 0), std::nullopt);
  EXPECT_EQ(check_dense_request(c, 4096, 4096), std::nullopt);
  EXPECT_EQ(check_dense_request(c, 8192, 4096),
            Status("--ctx 8192, where this model is set up for 4096 positions: ask for less"));
  c.head_dim = 64;
  EXPECT_EQ(check_dense_request(c, 16, 0), Status("head size 64: not supported"));
}

// A chunk is 16 positions, so an estimate of 15 cannot fill one and is refused when there are
// tables. Without tables an estimate of 0 is raised to 1 and the gather buffer shrinks to 16
// bytes. In the served case 100 positions round up to 7 chunks, and 8192 / 16 gives the 512 chunks
// to gather.
TEST(DenseSizing, AttentionChunks) {
  auto small = size_attention(15, 4096, true, 0, 2);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "no room for a KV cache");
  auto calib = size_attention(0, 4096, false, 0, 2);  // calibration builds without tables
  ASSERT_TRUE(calib);
  EXPECT_EQ(calib->estimate, 1u);
  EXPECT_EQ(calib->chunks, 1u);
  EXPECT_EQ(calib->gather_chunks, 256u);
  EXPECT_EQ(calib->gather_bytes, 16u);
  auto served = size_attention(100, 32, true, 8192, 2);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->chunks, 7u);
  EXPECT_EQ(served->gather_chunks, 512u);
  EXPECT_EQ(served->gather_bytes, 512u * 2 * 8192);
}

TEST(DenseSizing, CachePositionsAndContextLimit) {
  const uint64_t MiB = 1 << 20;
  AttentionSizing a = *size_attention(100, 32, true, 0, 2);  // E 100, K 7
  EXPECT_EQ(kv_cache_positions(0, a, 768 * MiB + 1000000, 100.0), 112u);      // wanted: E in whole chunks
  // 768 MiB are held back, which leaves 100000 bytes. At 100 bytes a position that is 1000
  // positions, cut down to 62 whole chunks, or 992.
  EXPECT_EQ(kv_cache_positions(5000, a, 768 * MiB + 100000, 100.0), 992u);    // memory caps it, whole chunks
  EXPECT_EQ(kv_cache_positions(5000, a, 100 * MiB, 100.0), 112u);             // never below 16 K
  EXPECT_EQ(dense_context_limit(4096, 1000, 8192, 8192), 4096u);
  // The smallest bound wins, and an asked context of 0 sets none. 100 chunks hold 1600 positions;
  // 1000 chunks would hold 16000, so the next line falls back to 8192.
  EXPECT_EQ(dense_context_limit(0, 100, 8192, 8192), 1600u);
  EXPECT_EQ(dense_context_limit(0, 1000, 8192, 8192), 8192u);
  EXPECT_EQ(dense_context_limit(4096, 1000, 8192, 512), 512u);  // one decode row holds 512
}

TEST(LayoutPlan, CountsSaturateAndAskedLayoutsWin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  struct Case {
    double value;
    // Converting a double outside the integer's range is undefined in C++, so the edges matter:
    // the last value is 2^64, one more than the largest count. NaN and negative values give 0, and
    // fractions are cut off.
    uint64_t count;
  } cases[] = {{-1.5, 0}, {nan, 0}, {0.99, 0}, {41.9, 41}, {1e30, most}, {18446744073709551616.0, most}};
  for (const Case& c : cases) EXPECT_EQ(saturating_count(c.value), c.count) << c.value;

  const uint64_t GiB = uint64_t{1} << 30;
  // Weights so large that neither layout fits: the GPU rule still decides.
  EXPECT_EQ(plan_layout(8, 6, 4 * GiB, uint64_t{1} << 40, 0).layout, Layout::mma12);
  // On Ada the room rule comes first and keeps its own reason.
  LayoutPlan ada = plan_layout(8, 9, 13 * GiB, 16000000000ull, 0);
  EXPECT_EQ(ada.layout, Layout::mma);
  // Searching backwards from index 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the reason free.
  EXPECT_EQ(ada.reason.rfind("(only the mma layout fits", 0), 0u);
  // An asked layout is taken even with figures that leave it no room; kNoLayout further down hands
  // the choice back to the plan.
  LayoutPlan asked = choose_layout(1, 8, 9, 0, uint64_t{1} << 40, 0);
  EXPECT_EQ(asked.layout, Layout::mma12);
  EXPECT_EQ(asked.reason, "as asked");
  EXPECT_EQ(choose_layout(kNoLayout, 8, 9, 24 * GiB, 0, 0).layout, Layout::mma);
}

// Each position has half the head size in entries, so 3 positions of 64 make 96, and a head size
// of 1 gives none however many positions there are. Position 0 has angle 0 throughout, hence
// cosine 1 and sine 0.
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
      // Position p starts at entry p * 64. For p = 1 and i = 32 the divisor is 1000000^0.5 = 1000,
      // so entry 96 holds the cosine and sine of 0.001.
      double angle = double(p) / std::pow(theta, double(2 * i) / double(d));
      EXPECT_NEAR(from_bf16(cos_t[p * d / 2 + i]), std::cos(angle), 1.0 / 128) << p << " " << i;
      EXPECT_NEAR(from_bf16(sin_t[p * d / 2 + i]), std::sin(angle), 1.0 / 128) << p << " " << i;
    }
}

}  // namespace
}  // namespace pelk
