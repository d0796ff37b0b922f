// The scripted engine keeps to the face's rules, so the runner's tests stand on it.
#include "scripted_engine.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

// Keeps each push as a part of its own, copied out of the pointer range, so a test can still see
// where one batch ended and the next began.
struct Collect : QxTokenListener {
  std::vector<std::vector<uint32_t>> parts;
  void push(const uint32_t* ids, uint64_t count) override { parts.emplace_back(ids, ids + count); }
};

TEST(ScriptedEngine, PrefillAndDecodeFollowTheScriptAndRefuseAsTheEngineDoes) {
  ScriptedEngine e;
  e.limit = 6;
  e.tokens = {9, 8, 7};
  EXPECT_EQ(e.qx_prefill({}).error(), "an empty prompt");
  std::vector<uint32_t> ids = {1, 2, 3};
  EXPECT_EQ(e.qx_prefill(ids)->token, 9u);
  EXPECT_EQ(e.qx_decode(9)->token, 8u);
  // The prompt's 3 positions and one decoded token make 4; 3 more would make 7, past the limit of
  // 6.
  EXPECT_EQ(e.cached_length(), 4u);
  EXPECT_EQ(e.qx_prefill(ids).error(), "4 tokens and 3 more, where a sequence may reach 6");
  std::vector<uint32_t> past = {64};
  EXPECT_EQ(e.qx_prefill(past).error(), "token 64: the vocabulary has 64");
  e.failures["decode#3"] = "scripted failure";  // the third call of decode
  EXPECT_EQ(e.qx_decode(1)->token, 7u);
  EXPECT_EQ(e.qx_decode(1).error(), "scripted failure");
  // The failed call used up neither a script token nor a position: after 7 the script starts over
  // at 9, and this decode fills the sixth position, so the next is refused.
  EXPECT_EQ(e.qx_decode(1)->token, 9u);
  EXPECT_EQ(e.qx_decode(1).error(), "a sequence may reach 6 positions");
}

TEST(ScriptedEngine, GenerateReusesTheHeldPrefixAndHandsEachBatchToTheReceiver) {
  ScriptedEngine e;
  auto sink = std::make_shared<Collect>();
  *e.token_slot().take() = sink;
  std::vector<uint32_t> ids = {1, 2, 3};
  auto a = e.qx_generate(ids, 4, 6, {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->records.size(), 4u);
  // 4 tokens come out but only 3 are fed back in: the last is never decoded, so 3 + 3 positions
  // are held.
  EXPECT_EQ(e.cached_length(), 6u);
  std::vector<uint32_t> flat;
  for (auto& p : sink->parts) flat.insert(flat.end(), p.begin(), p.end());
  ASSERT_EQ(flat.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(flat[i], a->records[i].token);
  // The first 6 of these 7 tokens are the held ones, so with a reuse of 6 the prefill gets the 5
  // alone; the count is back at 0 afterwards.
  std::vector<uint32_t> more = {1, 2, 3, flat[0], flat[1], flat[2], 5};
  e.set_reuse_count(6);
  ASSERT_TRUE(e.qx_generate(more, 1, 6, {}).ok());
  EXPECT_EQ(e.calls.back(), "prefill 1");
  EXPECT_EQ(e.reuse_count(), 0u);
}

TEST(ScriptedEngine, LogitsAreTheRuleRoundedToBf16) {
  ScriptedEngine e;
  std::vector<uint32_t> ids = {5};
  auto t = e.qx_prefill(ids);
  auto row = e.read_logits_bf16();
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->size(), 64u);
  for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ((*row)[i], to_bf16(scripted_logit(i, 0, 5, 64)));
  EXPECT_EQ(scripted_logit(t->token, 0, 5, 64), 63.0f / 8.0f - 4.0f);
}

}  // namespace
}  // namespace pelk
