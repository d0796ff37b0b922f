// Workspace sizing against a stand-in GPU library that records what it was asked.
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "models/dense/workspace.h"

namespace pelk {
namespace {

using Ask = std::tuple<bool, int64_t, int64_t, int64_t>;  // mma12, rows, cols, tokens
std::vector<Ask> linear_asks;
std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>> decode_asks;
int32_t fail_at_tokens = -1;

int32_t answer(bool mma12, int64_t a, int64_t b, int64_t tokens, int64_t gpu, uint64_t* bytes) {
  EXPECT_EQ(gpu, -1);
  linear_asks.emplace_back(mma12, a, b, tokens);
  if (tokens == fail_at_tokens) return 7;
  // Grows with the tokens; the mma12 layout asks for more on the LM head only.
  *bytes = uint64_t(tokens) * 10 + (mma12 && a == 2048 ? 100000 : 0);
  return 0;
}
int32_t mma_ws(int64_t a, int64_t b, int64_t t, int64_t g, uint64_t* out) { return answer(false, a, b, t, g, out); }
int32_t mma12_ws(int64_t a, int64_t b, int64_t t, int64_t g, uint64_t* out) { return answer(true, a, b, t, g, out); }
int32_t shares(int64_t b, int64_t h, int64_t leaves, int64_t* out) {
  EXPECT_EQ(b, 1);
  *out = h * 100 + leaves;
  return 0;
}
int32_t decode_ws(int64_t b, int64_t h, int64_t g, int64_t d, int64_t s, uint64_t* out) {
  decode_asks.emplace_back(b, h, g, d, s);
  *out = uint64_t(9 - b) * 1000;  // the largest for one sequence
  return 0;
}
const char* error_text(int32_t) { return "stand-in refusal"; }

GpuLibrary stand_in() {
  GpuLibrary lib;
  lib.fns[size_t(GpuFn::error_string)] = reinterpret_cast<void*>(&error_text);
  lib.fns[size_t(GpuFn::mma_linear_workspace)] = reinterpret_cast<void*>(&mma_ws);
  lib.fns[size_t(GpuFn::mma12_linear_workspace)] = reinterpret_cast<void*>(&mma12_ws);
  lib.fns[size_t(GpuFn::kv_decode_shares)] = reinterpret_cast<void*>(&shares);
  lib.fns[size_t(GpuFn::kv_decode_workspace)] = reinterpret_cast<void*>(&decode_ws);
  return lib;
}

ModelConfig tiny_qwen3() {
  ModelConfig c;
  c.hidden_size = 256;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 128;
  c.intermediate_size = 384;
  c.vocab_size = 1000;
  return c;
}

TEST(ProductWorkspace, LargestAnswerOverEveryShapeLayoutAndTokenCount) {
  linear_asks.clear();
  fail_at_tokens = -1;
  ModelConfig c = tiny_qwen3();
  c.vocab_size = 2048;  // the LM head shape is the one the stand-in answers most for
  auto bytes = product_workspace_bytes(stand_in(), c, 20);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, 100080u);  // the mma12 LM head at 8 tokens beats every layer product at 20
  EXPECT_EQ(linear_asks.size(), 4u * 20 * 2 + 8 * 2);
  std::set<Ask> asked(linear_asks.begin(), linear_asks.end());
  EXPECT_EQ(asked.size(), linear_asks.size());
  for (bool mma12 : {false, true}) {
    EXPECT_TRUE(asked.count({mma12, 1024, 256, 20}));   // QKV
    EXPECT_TRUE(asked.count({mma12, 256, 512, 1}));     // attention projection
    EXPECT_TRUE(asked.count({mma12, 768, 256, 20}));    // gate and up
    EXPECT_TRUE(asked.count({mma12, 256, 384, 20}));    // down
    EXPECT_TRUE(asked.count({mma12, 2048, 256, 8}));    // LM head
    EXPECT_FALSE(asked.count({mma12, 2048, 256, 9}));
  }

  fail_at_tokens = 3;
  auto refused = product_workspace_bytes(stand_in(), tiny_qwen3(), 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the GPU library: stand-in refusal (7)");
  fail_at_tokens = -1;
}

TEST(AttentionWorkspace, OneSequenceSharesThenLargestOverEightBatches) {
  decode_asks.clear();
  auto w = attention_workspace(stand_in(), 2, 8, 5);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->shares, 205u);
  EXPECT_EQ(w->bytes, 8000u);
  ASSERT_EQ(decode_asks.size(), 8u);
  for (int64_t b = 1; b <= 8; ++b) EXPECT_EQ(decode_asks[b - 1], std::make_tuple(b, 2, 8, 128, 205));
}

}  // namespace
}  // namespace pelk
