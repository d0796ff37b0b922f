// The qwen4x graph steps' rules on their own: where each part of a step lies in the graph cache,
// which row counts a step in parts takes, and which attention shapes read every position from the
// positions buffer (so that a recorded step replays at any position).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/qwen4x/graph_steps.h"

namespace pelk {
namespace {

TEST(QxGraphIndex, PartsOfEachStepLieApart) {
  const uint64_t L = 2;
  EXPECT_EQ(qx_graph_index(1, false, L, 0), 0u);
  EXPECT_EQ(qx_graph_index(1, false, L, L), L);
  EXPECT_EQ(qx_graph_index(1, true, L, 0), L + 1);
  EXPECT_EQ(qx_graph_index(1, true, L, L), 2 * L + 1);
  EXPECT_EQ(qx_graph_index(2, true, L, 0), 3 * (L + 1));
  EXPECT_EQ(qx_graph_index(8, true, L, 0), 15 * (L + 1));
  EXPECT_EQ(qx_graph_index(8, true, 40, 40), 15 * 41u + 40);
  // The nine (rows, verify) a step takes never share an entry, all below 16 x (L + 1).
  std::vector<int> seen(16 * (L + 1), 0);
  int parts = 0;
  for (uint64_t r = 1; r <= 8; ++r)
    for (bool v : {false, true}) {
      if (qx_check_graph_rows(r, v)) continue;
      for (uint64_t p = 0; p <= L; ++p, ++parts) ++seen.at(qx_graph_index(r, v, L, p));
    }
  EXPECT_EQ(parts, 9 * int(L + 1));
  for (uint64_t i = 0; i < seen.size(); ++i) EXPECT_LE(seen[i], 1) << i;
}

TEST(QxGraphRows, ADecodeStepTakesOneRowAVerificationUpToEight) {
  struct Case {
    uint64_t rows;
    bool verify, ok;
  };
  const Case cases[] = {{1, false, true}, {1, true, true},   {8, true, true},  {2, false, false},
                        {9, false, false}, {9, true, false}, {0, true, false}, {0, false, false}};
  for (const Case& c : cases) {
    const Status st = qx_check_graph_rows(c.rows, c.verify);
    EXPECT_EQ(!st, c.ok) << c.rows << " " << c.verify;
    if (st) {
      EXPECT_EQ(*st, "a step in parts on " + std::to_string(c.rows) +
                         " rows (a decode step's one, a verification's at most 8)");
    }
  }
}

TEST(QxGraphPositions, OnlyScoresByRowsTakeThePositionAsAValue) {
  struct Case {
    uint64_t budget, ratio, limit;
    uint32_t indexer_heads;
    bool read;
  };
  const Case cases[] = {
      {16, 4, 256, 4, true},     // block scores by tiles read the positions buffer
      {16, 4, 256, 8, false},    // by rows they take the start
      {16, 4, 19, 8, true},      // a limit inside the budget's reach scores nothing
      {2048, 4, 2051, 2, true},
      {2048, 4, 2052, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx_graph_positions_read({c.budget, c.ratio, c.limit, 4, 2, c.indexer_heads}), c.read) << c.limit;
}

}  // namespace
}  // namespace pelk
