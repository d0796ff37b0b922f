// The request loop's pieces that the end-to-end table reaches only by their replies: the error
// string, the reply numbers JSON has no words for, top candidates with a NaN, the seed's rules,
// and the slots left empty after every line.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/trace.h"
#include "runner/request_loop.h"
#include "runner/requests.h"
#include "runner/texts.h"
#include "scripted_engine.h"

namespace pelk {
namespace {

TEST(RequestLoop, ErrorStringsEscapeQuotesBackslashesAndLineFeedsAndBlankOtherControls) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"q\" \\ b", "\"a \\\"q\\\" \\\\ b\""},
      {"l1\nl2\r\tx\x01", "\"l1\\nl2  x \""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {std::string("nul \0 in", 8), "\"nul   in\""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_reply_string(c.text), c.want) << c.text;
}

TEST(RequestLoop, ReplyNumbersThatAreNotFiniteAreNull) {
  EXPECT_EQ(json_fixed(1.25, 1), "1.2");
  EXPECT_EQ(json_fixed(-0.0004, 3), "-0.000");
  EXPECT_EQ(json_fixed(INFINITY, 3), "null");
  EXPECT_EQ(json_fixed(-INFINITY, 4), "null");
  EXPECT_EQ(json_fixed(NAN, 6), "null");
}

TEST(RequestLoop, TopCandidatesSkipNaNForTheMaximumAndSortItLast) {
  std::vector<float> logits = {1.0f, NAN, 3.0f, 2.0f};
  auto top = top_candidates(logits, 10);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].token, 2u);
  EXPECT_EQ(top[1].token, 3u);
  EXPECT_EQ(top[2].token, 0u);
  EXPECT_EQ(top[3].token, 1u);
  double z = 1 + std::exp(-1.0) + std::exp(-2.0);  // the NaN is left out of the sum too
  EXPECT_FLOAT_EQ(top[0].probability, float(1 / z));
  EXPECT_FLOAT_EQ(top[2].probability, float(std::exp(-2.0) / z));
  EXPECT_TRUE(std::isnan(top[3].probability));
  EXPECT_TRUE(top_candidates(logits, 0).empty());
}

TEST(RequestLoop, SeedsOfNumbersAndFreshOnes) {
  auto seed_of = [](const char* text) {
    JsonParse p = parse_json(text);
    return request_seed(&p.value);
  };
  EXPECT_EQ(seed_of("-5"), 0u);
  EXPECT_EQ(seed_of("2.9"), 2u);
  EXPECT_EQ(seed_of("1e30"), UINT64_MAX);
  EXPECT_EQ(seed_of("18446744073709551616"), UINT64_MAX);
  EXPECT_EQ(seed_of("9007199254740993"), 9007199254740992u);  // read as a 64-bit float
  EXPECT_NE(request_seed(nullptr), request_seed(nullptr));
  EXPECT_EQ(splitmix64_mix(0x3C6EF372FE94F82Aull), splitmix64_mix(2 * 0x9E3779B97F4A7C15ull));
}

struct Keep : QxTokenListener {
  void push(const uint32_t*, uint64_t) override {}
};

TEST(RequestLoop, BothSlotsAreEmptyAfterEveryLineAndSetComesBeforeIds) {
  ScriptedEngine e;
  SharedStore store = new_expert_store();
  SharedQxSide side = new_qx_expert_side();
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  QxLoop loop{e, *store, *side, {2}, {}, 0.0, out};
  for (const char* line : {"{\"ids\":[1,2],\"temperature\":0.5,\"stream\":true}", "{\"ids\":[1,64]}", "nope"}) {
    *e.token_slot().take() = std::make_shared<Keep>();
    std::string reply = answer_qx_line(loop, line);
    EXPECT_TRUE(parse_json(reply).ok()) << reply;
    EXPECT_FALSE(*e.token_slot().take());
    EXPECT_FALSE(*e.sampler_slot().take());
  }
  auto set = handle_qx_request(loop, "{\"ids\":\"no\",\"set\":{}}");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->rfind("{\"ok\":true", 0), 0u);
  std::fclose(out);
}

// A trace of 3 covers the prompt and each step, 1 and 2 only the steps; every trace is taken
// before the reply, so none outlives its request.
TEST(RequestLoop, TheTraceLevelChoosesWhatIsTraced) {
  struct Case {
    const char* trace;
    std::vector<bool> traced;  // the prefill, then two steps
  };
  for (const Case& c : {Case{"0", {false, false, false}}, Case{"1", {false, true, true}},
                        Case{"2", {false, true, true}}, Case{"7", {true, true, true}}}) {
    ScriptedEngine e;
    SharedStore store = new_expert_store();
    SharedQxSide side = new_qx_expert_side();
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    QxLoop loop{e, *store, *side, {}, {}, 0.0, out};
    ASSERT_TRUE(handle_qx_request(loop, std::string("{\"set\":{\"trace\":") + c.trace + "}}").ok());
    auto reply = handle_qx_request(loop, "{\"ids\":[1,2],\"max_new\":3,\"mtp\":0}");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(e.traced, c.traced) << "trace " << c.trace;
    EXPECT_FALSE(trace_on());
    ASSERT_TRUE(handle_qx_request(loop, "{\"set\":{\"trace\":0}}").ok());
    std::fclose(out);
  }
}

}  // namespace
}  // namespace pelk
