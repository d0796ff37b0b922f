// The qwen4x request operations' rules on their own: the limit of a request, the prompt's road,
// the draft depth, the n-gram history after a call, the embedding gather's threads, and the
// guarded cells of the engine record.
#include <gtest/gtest.h>

#include <vector>

#include "base/guarded_cell.h"
#include "models/qwen4x/requests.h"

namespace pelk {
namespace {

TEST(QxRequests, ARequestKeepsTwoPositionsFree) {
  struct Case {
    uint64_t n, max_new, limit;
    bool fits;
  };
  const Case cases[] = {
      {20, 5, 26, false}, {20, 5, 27, true}, {20, 5, 1000, true}, {0, 1, 3, true},
      {1, 1, 3, false},   {1, 1, 4, true},   {30, 1, 20, false},  {uint64_t(-1), 2, 16, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx_request_fits(c.n, c.max_new, c.limit), c.fits) << c.n << " " << c.max_new << " " << c.limit;
}

TEST(QxRequests, OnlyPromptsPast64NewTokensMayGoLayerByLayer) {
  using R = QxPromptRoad;
  EXPECT_EQ(qx_prompt_road(32768, 64, true, true), R::chunks);
  EXPECT_EQ(qx_prompt_road(32768, 65, true, true), R::layer_by_layer);
  EXPECT_EQ(qx_prompt_road(0, 10000, true, true), R::chunks);      // whole rows 0: the road is off
  EXPECT_EQ(qx_prompt_road(32768, 10000, false, true), R::chunks);  // not allowed
  EXPECT_EQ(qx_prompt_road(32768, 10000, true, false), R::chunks);  // a layer that cannot
}

TEST(QxRequests, DepthIsOneToSeven) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {7, 7}, {9, 7}, {uint64_t(-1), 7}};
  for (auto [mtp, depth] : cases) EXPECT_EQ(qx_mtp_depth(mtp), depth) << mtp;
}

TEST(QxRequests, HistoryHoldsTheLastTwoIdsFed) {
  const std::array<uint32_t, 2> start{1023, 1023};
  const std::vector<uint32_t> none, one{7}, two{7, 8}, many{5, 6, 7, 8};
  EXPECT_EQ(qx_next_history(start, none), start);
  EXPECT_EQ(qx_next_history(start, one), (std::array<uint32_t, 2>{1023, 7}));
  EXPECT_EQ(qx_next_history({3, 4}, one), (std::array<uint32_t, 2>{4, 7}));
  EXPECT_EQ(qx_next_history(start, two), (std::array<uint32_t, 2>{7, 8}));
  EXPECT_EQ(qx_next_history(start, many), (std::array<uint32_t, 2>{7, 8}));
}

TEST(QxRequests, EmbeddingThreadsFollowTheRows) {
  // (rows a piece, pieces): the caller's thread below 128 rows.
  EXPECT_EQ(ngram_split(1), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(ngram_split(127), (std::pair<uint64_t, uint64_t>{127, 1}));
  EXPECT_EQ(ngram_split(128), (std::pair<uint64_t, uint64_t>{64, 2}));
  // t = 128, pieces of 79: 126 of them and one of 46.
  const auto [rows, pieces] = ngram_split(10000);
  EXPECT_EQ(rows, 79u);
  EXPECT_EQ(pieces, 127u);
  EXPECT_EQ(10000 - (pieces - 1) * rows, 46u);
}

TEST(QxRequests, ACellIsTakenOnceAtATime) {
  GuardedCell<int> cell(4);
  {
    auto held = cell.take();
    EXPECT_TRUE(cell.taken());
    *held = 5;
  }
  EXPECT_FALSE(cell.taken());
  EXPECT_EQ(*cell.take(), 5);
  EXPECT_DEATH(
      {
        auto first = cell.take();
        auto second = cell.take();
      },
      "internal fault: a cell that is not taken was expected");
}

}  // namespace
}  // namespace pelk
