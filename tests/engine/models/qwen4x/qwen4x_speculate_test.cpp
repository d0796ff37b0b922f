// The rules of the qwen4x rounds of drafts on their own: which drafts a verification accepts,
// which rows a round keeps, when the probability product stops drafting, and when the fast draft
// head may run.
#include <gtest/gtest.h>

#include <vector>

#include "models/qwen4x/mtp.h"
#include "models/qwen4x/speculate.h"

namespace pelk {
namespace {

std::vector<TokenRecord> records_of(const std::vector<uint32_t>& tokens) {
  std::vector<TokenRecord> out;
  for (uint32_t t : tokens) out.push_back({kQxMadeToken, t, 0.0f});
  return out;
}

TEST(QxSpeculate, RowRecordsTakeTheirRange) {
  const std::vector<uint32_t> ids{5, 6, 7, 8};
  const std::vector<float> logits{1.5f, 2.5f, 3.5f, 4.5f};
  const auto r = qx_row_records(ids, logits, 1, 3);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, kQxMadeToken);
  EXPECT_EQ(r[0].token, 6u);
  EXPECT_EQ(r[0].logit, 2.5f);
  EXPECT_EQ(r[1].token, 7u);
}

TEST(QxSpeculate, TheLongestAgreeingPrefixIsAccepted) {
  struct Case {
    std::vector<uint32_t> made, drafts;
    uint64_t offered, accepted;
  };
  const Case cases[] = {
      {{4, 5, 6, 9}, {4, 5, 6}, 3, 3},  // all agree: the last row is the model's own
      {{4, 7, 6, 9}, {4, 5, 6}, 3, 1},  // the first disagreement ends it, agreeing rows after it or not
      {{3, 5, 6, 9}, {4, 5, 6}, 3, 0},
      {{4, 5, 6, 9}, {4, 5, 6}, 2, 2},  // never more than offered
      {{8}, {}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qx_accepted_drafts(records_of(c.made), c.drafts, c.offered), c.accepted);
}

TEST(QxSpeculate, KeptRowsStopAfterAStopIdAndAtMaxNew) {
  const std::vector<uint32_t> stops{99};
  struct Case {
    uint64_t made, max_new;
    uint32_t last;
    std::vector<uint32_t> records;
    uint64_t accepted, kept;
  };
  const Case cases[] = {
      {1, 10, 4, {5, 6, 7, 8}, 3, 4},   // every accepted draft and the model's token
      {1, 10, 4, {5, 99, 7, 8}, 3, 2},  // the drafted stop id is kept, the row after it is not
      {1, 10, 4, {99, 6, 7, 8}, 3, 1},
      {1, 3, 4, {5, 6, 7, 8}, 3, 2},    // room for two more tokens
      {1, 10, 4, {5, 9, 7, 8}, 1, 2},   // one accepted: its row and the model's
      {1, 10, 4, {9, 9}, 0, 1},         // none accepted: the model's token alone
      {5, 5, 4, {5, 6}, 1, 1},          // at least one row
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx_kept_rows(c.made, c.max_new, c.last, records_of(c.records), c.accepted, stops), c.kept)
        << c.made << " " << c.max_new << " " << c.accepted;
}

TEST(QxSpeculate, DraftingStopsWhenTheProductFallsBelowMinP) {
  // Min-p 0.5 over draft probabilities 0.9, 0.6, 0.9: the second draft's product 0.54 holds, the
  // third's 0.486 does not.
  const std::vector<float> probabilities{0.9f, 0.6f, 0.9f};
  float product = probabilities[0];
  uint64_t kept = 1;
  for (size_t j = 1; j < probabilities.size(); ++j) {
    product *= probabilities[j];
    if (!qx_draft_keeps(0.5f, product)) break;
    ++kept;
  }
  EXPECT_EQ(kept, 2u);
  EXPECT_TRUE(qx_draft_keeps(0.5f, 0.5f));  // not below it
  EXPECT_TRUE(qx_draft_keeps(0.0f, 0.0f));  // min-p 0 turns the rule off
  EXPECT_TRUE(qx_draft_keeps(-1.0f, 0.01f));
}

TEST(QxSpeculate, TheFastHeadNeedsBandsAndABlockLayout) {
  auto head = [](uint32_t tag, uint64_t rows, uint64_t cols, TensorVariant v = TensorVariant::words) {
    DeviceTensor t;
    t.variant = v;
    t.words[0] = tag << 24;
    t.rows = rows;
    t.cols = cols;
    return t;
  };
  struct Case {
    uint64_t D, V;
    bool flag;
    uint32_t tag;
    uint64_t rows, cols;
    TensorVariant variant;
    bool fits;
  };
  const TensorVariant W = TensorVariant::words;
  const Case cases[] = {
      {98304, 151936, true, 6, 151936, 2560, W, true},
      {256, 1024, true, 6, 1024, 2560, W, true},   // rows [0, 256) and [512, 1024)
      {256, 1024, true, 5, 1024, 2560, W, true},   // i5
      {256, 1024, true, 4, 1024, 2560, W, true},   // i6
      {256, 1024, false, 6, 1024, 2560, W, false},  // the flag off
      {0, 1024, true, 6, 1024, 2560, W, false},
      {512, 1024, true, 6, 1024, 2560, W, false},   // D must stay below V - 512
      {200, 1024, true, 6, 1024, 2560, W, false},   // D a multiple of 64
      {256, 1000, true, 6, 1000, 2560, W, false},   // V a multiple of 64
      {64, 500, true, 6, 500, 2560, W, false},      // V below 512: T is 0
      {256, 1024, true, 1, 1024, 2560, W, false},   // not a block layout
      {256, 1024, true, 6, 1024, 2560, TensorVariant::mma12, false},
      {256, 1024, true, 6, 1024, 2560, TensorVariant::plain, false},
      {256, 1024, true, 6, 2048, 2560, W, false},   // not V rows
      {256, 1024, true, 6, 1024, 2570, W, false},   // columns in 32s
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx_fast_draft_fits(c.D, c.V, c.flag, head(c.tag, c.rows, c.cols, c.variant)), c.fits)
        << c.D << " " << c.V << " " << c.tag;
}

}  // namespace
}  // namespace pelk
