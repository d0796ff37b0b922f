// The qwen4x layer step's choices on their own: the linear-attention kernels by row count, the
// chunked delta rule's pieces and its head check, and the indexed attention's road by rows, start,
// budget, ratio, positions limit and head shape.
#include <gtest/gtest.h>

#include "gpu/kern_qx_layer.h"
#include "models/qwen4x/step_plan.h"

namespace pelk {
namespace {

TEST(QxGdnPlan, RowCountsChooseTheKernels) {
  struct Case {
    uint64_t rows;
    bool sigmoid, plain, chunked;
    uint64_t step;
    bool fused, two_kernel, pieces, mode;
    uint64_t piece;
  };
  const Case cases[] = {
      {1, true, true, true, 16, true, false, false, false, 0},
      {8, true, true, true, 16, true, false, false, false, 0},     // 8 rows: fused
      {9, true, true, true, 16, false, false, false, true, 0},     // 9 rows: not
      {8, false, true, true, 16, false, false, false, true, 0},    // a silu gate never fuses
      {8, true, false, true, 16, false, false, false, true, 0},    // nor a packed small product
      {1, false, true, true, 16, false, false, false, false, 0},   // one row: no mode flag
      {16, true, true, true, 16, false, false, false, true, 0},    // 16 rows: one-launch convolution
      {17, true, true, true, 16, false, true, true, false, 16},    // 17: two kernels, chunked
      {17, true, true, false, 16, false, true, false, false, 0},   // chunked flag clear: token-wise
      {16, true, true, false, 16, false, false, false, false, 0},
      {3000, true, true, true, 2048, false, true, true, false, 1024},  // pieces of at most 1024
      {100, true, true, true, 100, false, true, true, false, 100},
  };
  for (const Case& c : cases) {
    const QxGdnPlan p = qx_gdn_plan(c.rows, c.sigmoid, c.plain, c.chunked, c.step);
    EXPECT_EQ(p.fused, c.fused) << c.rows;
    EXPECT_EQ(p.two_kernel_conv, c.two_kernel) << c.rows;
    EXPECT_EQ(p.chunked, c.pieces) << c.rows;
    EXPECT_EQ(p.token_mode, c.mode) << c.rows;
    EXPECT_EQ(p.piece, c.piece) << c.rows;
  }
}

TEST(QxGdnPlan, PiecesOfTheChunkedRule) {
  EXPECT_EQ(qx_delta_pieces(3000, 1024), (std::vector<uint64_t>{1024, 1024, 952}));
  EXPECT_EQ(qx_delta_pieces(100, 16), (std::vector<uint64_t>{16, 16, 16, 16, 16, 16, 4}));
  EXPECT_EQ(qx_delta_pieces(17, 1024), (std::vector<uint64_t>{17}));
  EXPECT_DEATH(qx_gdn_plan(17, true, true, true, 0), "a step of rows");
}

TEST(QxGdnPlan, TheChunkedRuleChecksItsHeadsBeforeItsWorkspace) {
  const QxStepKernels none;  // no workspace: a rule that passes the head check meets the workspace's refusal
  struct Case {
    int32_t rows, value_heads, key_heads;
    std::string error;
  };
  const Case cases[] = {
      {64, 32, 16, "0 bytes of delta-rule workspace for 64 rows, where " +
                       std::to_string(qx_delta_workspace_bytes(64, 32, 16)) + " are wanted"},
      {64, 24, 16, "the delta rule of 64 rows over 24 value heads and 16 key heads"},
      {64, 4, 0, "the delta rule of 64 rows over 4 value heads and 0 key heads"},
      {0, 4, 2, "the delta rule of 0 rows over 4 value heads and 2 key heads"},
  };
  for (const Case& c : cases) {
    DeltaRuleLaunch d;
    d.rows = c.rows;
    d.value_heads = c.value_heads;
    d.key_heads = c.key_heads;
    EXPECT_EQ(launch_qx_s39_40(none, nullptr, d), c.error);
  }
  // e x W x 24,832 + d x W x 32,768 bytes, W = ceil(n / 64).
  EXPECT_EQ(qx_delta_workspace_bytes(65, 4, 2), 4 * 2 * 24832 + 2 * 2 * 32768);
}

TEST(QxAttentionPlan, RoadsByRowsStartBudgetAndHeads) {
  struct Case {
    QxAttentionShape shape;
    uint64_t rows, start;
    bool scores, tiled;
    uint64_t blocks;
    QxSelectedRoad road;
    uint32_t per_group;
  };
  const QxAttentionShape big{2048, 4, 8192, 24, 2, 4}, small{16, 4, 256, 4, 2, 4}, wide{16, 4, 256, 4, 2, 8};
  using R = QxSelectedRoad;
  const Case cases[] = {
      {big, 9, 0, false, false, 0, R::none, 0},          // inside the budget: causal
      {big, 9, 2044, true, true, 2053 / 4, R::rows, 0},  // past it: selection, slot 34
      {big, 8, 0, true, true, 2048, R::split, 0},        // up to 8 rows always select (L / b blocks)
      {big, 1, 5000, true, true, 2048, R::split, 0},
      {small, 16, 0, false, false, 0, R::none, 0},       // 16 <= 19
      {small, 19, 0, false, false, 0, R::none, 0},
      {small, 20, 0, true, true, 5, R::grouped, 1},      // 20 > 19: (start + rows) / b blocks
      {small, 4, 16, true, true, 64, R::grouped, 16},    // few rows: 16 a group
      {small, 100, 0, true, true, 25, R::grouped, 1},
      {small, 1, 0, true, true, 64, R::grouped, 16},
      {wide, 20, 0, true, false, 64, R::grouped, 1},     // 8 indexer heads: scores by rows, over L / b
      {{16, 4, 19, 4, 2, 4}, 1, 10, false, false, 0, R::none, 0},  // a limit inside the reach: causal
      {{16, 4, 20, 4, 2, 4}, 1, 10, true, true, 5, R::grouped, 16},
  };
  for (const Case& c : cases) {
    const QxAttentionPlan p = qx_attention_plan(c.shape, c.rows, c.start);
    const std::string what = std::to_string(c.rows) + " rows at " + std::to_string(c.start);
    EXPECT_EQ(p.scores, c.scores) << what;
    EXPECT_EQ(p.tiled, c.tiled) << what;
    EXPECT_EQ(p.blocks, c.blocks) << what;
    EXPECT_EQ(p.road, c.road) << what;
    EXPECT_EQ(p.rows_per_group, c.per_group) << what;
  }
  EXPECT_DEATH(qx_attention_plan({16, 0, 256, 4, 2, 4}, 1, 0), "an indexer compress ratio");
}

}  // namespace
}  // namespace pelk
