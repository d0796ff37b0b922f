// The qwen4x experts layer's rules on their own: the split of the per-pair products, the blocks a
// forward runs in and the block refusal, and the prefetch plan of the layer-by-layer road.
#include <gtest/gtest.h>

#include <numeric>

#include "models/qwen4x/experts.h"

namespace pelk {
namespace {

TEST(QwenExperts, SplitOfThePairProducts) {
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 16},  {1, 16},  {16, 16}, {32, 16},  {33, 8},  {64, 8},
                                                 {65, 4},  {128, 4}, {129, 2}, {256, 2},  {257, 1}, {300, 1},
                                                 {4096, 1}, {5000, 1}};
  for (const auto& [pairs, split] : cases) EXPECT_EQ(expert_split(pairs), split) << pairs << " pairs";
}

TEST(QwenExperts, BlocksOfAForward) {
  using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    uint64_t rows, step;
    bool whole;
    Blocks blocks;
  };
  const Case cases[] = {
      {0, 1024, false, {}},
      {0, 1024, true, {}},
      {3000, 1024, false, {{0, 1024}, {1024, 1024}, {2048, 952}}},
      {3000, 4096, false, {{0, 1024}, {1024, 1024}, {2048, 952}}},  // a pass of the pair products is 1024
      {130, 64, false, {{0, 64}, {64, 64}, {128, 2}}},
      {64, 32, true, {{0, 32}, {32, 32}}},  // 64 rows are not taken in one pass
      {65, 64, true, {{0, 65}}},
      {3000, 4096, true, {{0, 3000}}},
      {5, 0, false, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx_forward_blocks(c.rows, c.step, c.whole), c.blocks) << c.rows << " rows, step " << c.step;
}

TEST(QwenExperts, BlockRefusal) {
  struct Case {
    uint64_t rows, step;
    bool whole;
    bool fits;
  };
  const Case cases[] = {{1, 1, false, true},      {64, 64, false, true},     {0, 64, false, false},
                        {65, 64, true, false},    {65, 64, false, false},    {1024, 1024, false, true},
                        {1025, 2048, false, false}, {1025, 2048, true, true}, {9, 8, false, false}};
  for (const Case& c : cases) {
    const Status s = qx_check_block(c.rows, c.step, c.whole);
    EXPECT_EQ(!s, c.fits) << c.rows << " rows, step " << c.step;
  }
  EXPECT_EQ(qx_check_block(65, 64, true).value_or(""),
            "the block on 65 rows, where a chunk is 64 and a pass of the per-pair products 1024");
}

// Entries over 60 experts where expert e is used e + 1 times (and some entries fall outside).
std::vector<int64_t> skewed_entries() {
  std::vector<int64_t> entries = {-1, 60, 1000};
  for (int64_t e = 0; e < 60; ++e) entries.insert(entries.end(), size_t(e + 1), e);
  return entries;
}

TEST(QwenExperts, PrefetchPlanKeepsTheMostUsedLast) {
  bool large = false;
  const std::vector<uint16_t> plan = qx_prefetch_plan(skewed_entries(), 60, 40, 100, large);
  ASSERT_EQ(plan.size(), 32u);  // a short prompt keeps at most 32
  EXPECT_FALSE(large);
  for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i], 28 + i);  // increasing use: 28 .. 59

  const std::vector<uint16_t> long_plan = qx_prefetch_plan(skewed_entries(), 60, 40, 9000, large);
  EXPECT_EQ(long_plan.size(), 40u);
  EXPECT_TRUE(large);
  EXPECT_EQ(long_plan.front(), 20);
  EXPECT_EQ(long_plan.back(), 59);
  // Every later plan keeps up to the places, however short its prompt.
  EXPECT_EQ(qx_prefetch_plan(skewed_entries(), 60, 40, 100, large).size(), 40u);
  EXPECT_EQ(qx_prefetch_plan(skewed_entries(), 60, 100, 10, large).size(), 60u);
}

TEST(QwenExperts, PrefetchPlanTiesKeepIdOrder) {
  bool large = false;
  // Experts 3, 1 and 2 twice each, 0 once: the ties in id order, then reversed.
  const std::vector<int64_t> entries = {3, 1, 2, 3, 1, 2, 0, 7};
  EXPECT_EQ(qx_prefetch_plan(entries, 4, 3, 4, large), (std::vector<uint16_t>{3, 2, 1}));
  EXPECT_EQ(qx_prefetch_plan(entries, 4, 8, 4, large), (std::vector<uint16_t>{0, 3, 2, 1}));
  EXPECT_TRUE(qx_prefetch_plan({}, 4, 8, 4, large).empty());
}

}  // namespace
}  // namespace pelk
