// The reply text pipeline: stop strings held back and cut, thinking split from the answer.
#include <gtest/gtest.h>

#include "chat/conv.h"

namespace pelk {
namespace {

// Joins what push returns and leaves out flush, so text still held at the end is missing from the
// result.
std::string feed(StopMatcher& m, const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += m.push(p);
  return out;
}

TEST(StopMatcher, FirstStartingStopWinsAndListOrderBreaksTies) {
  struct Case {
    std::vector<std::string> stops;
    bool include;
    std::string want, matched;
  };
  // In "xxEND", END and EN both start at index 2, so the one listed first is taken. D starts at
  // index 4 and loses to EN although it is listed first. With include set and EN matched, the text
  // is "xxEN" and the final D is dropped.
  for (const Case& c : {Case{{"END", "EN"}, false, "xx", "END"}, Case{{"END", "EN"}, true, "xxEND", "END"},
                        Case{{"EN", "END"}, true, "xxEN", "EN"}, Case{{"D", "EN"}, false, "xx", "EN"}}) {
    StopMatcher m(c.stops);
    m.include_stop = c.include;
    EXPECT_EQ(m.matched, "");
    EXPECT_EQ(m.push("xxEND"), c.want);
    EXPECT_TRUE(m.stopped);
    EXPECT_EQ(m.matched, c.matched);
    // Once stopped, the matcher swallows whatever is pushed after it.
    EXPECT_EQ(m.push("more"), "");
  }
}

TEST(StopMatcher, HoldsAPrefixSplitAcrossPieces) {
  StopMatcher m({"</answer>"});
  // "</ans" could be the start of the stop string, so it is held. The next piece completes the
  // match, and the stop and all that follows it are dropped.
  EXPECT_EQ(m.push("text </ans"), "text ");
  EXPECT_EQ(m.push("wer> after"), "");
  EXPECT_TRUE(m.stopped);
  StopMatcher n({"</answer>"});
  // The x rules the match out, so the held "</an" is given back ahead of it.
  EXPECT_EQ(feed(n, {"a </an", "x"}), "a </anx");
  EXPECT_FALSE(n.stopped);
}

TEST(StopMatcher, NeverCutsInsideACharacter) {
  StopMatcher m({"é!"});
  // "é" is C3 A9: the held prefix is the whole character, never half of it.
  EXPECT_EQ(m.push("caf\xc3\xa9"), "caf");
  // At the end of a reply no more text can complete the stop, so flush hands out what was held.
  EXPECT_EQ(m.flush(), "\xc3\xa9");
  // An empty stop string would match at the very start of any text, so it is left out of the list.
  StopMatcher none({""});
  EXPECT_TRUE(none.stops.empty());
  EXPECT_EQ(none.push("abc"), "abc");
}

// Collects both sides of a reply. finish comes after the last push because it gives out text that
// was still waiting for the rest of a tag.
std::pair<std::string, std::string> split(ThinkSplitter& s, const std::vector<std::string>& pieces) {
  std::string think, answer;
  auto take = [&](const std::vector<ReplyPiece>& ps) {
    for (const auto& p : ps) (p.kind == PieceKind::kThinking ? think : answer) += p.text;
  };
  for (const auto& p : pieces) take(s.push(p));
  take(s.finish());
  return {think, answer};
}

TEST(ThinkSplitter, WholeAndByteByByte) {
  std::string reply = "\n\n<think>\nplan\n</think>\n\nHello";
  ThinkSplitter whole(false);
  EXPECT_EQ(split(whole, {reply}), std::make_pair(std::string("plan"), std::string("Hello")));
  // One byte a piece puts a break at every possible place inside the tags and the newlines around
  // them; the result must equal that of the whole reply.
  std::vector<std::string> bytes;
  for (char c : reply) bytes.emplace_back(1, c);
  ThinkSplitter one(false);
  EXPECT_EQ(split(one, bytes), std::make_pair(std::string("plan"), std::string("Hello")));
}

TEST(ThinkSplitter, Cases) {
  struct Case {
    bool starts_in_thinking;
    std::vector<std::string> pieces;
    std::string think, answer;
  };
  // An unfinished "<thi" turns out to be answer text, and an unfinished closing tag stays in the
  // thinking. The tab before the closing tag is kept, unlike the newline in the test above. A tag
  // after visible text is plain answer, and with starts_in_thinking no opening tag is needed.
  for (const Case& c : {
           Case{true, {"reasoning</think>answer"}, "reasoning", "answer"},
           Case{false, {"  plain answer"}, "", "  plain answer"},
           Case{false, {"<thi"}, "", "<thi"},
           Case{false, {"<think>abc </th"}, "abc </th", ""},
           Case{false, {"<think>a\t</think>b"}, "a\t", "b"},
           Case{false, {"x <think>y</think>"}, "", "x <think>y</think>"},
       }) {
    ThinkSplitter s(c.starts_in_thinking);
    auto [think, answer] = split(s, c.pieces);
    EXPECT_EQ(think, c.think) << c.pieces[0];
    EXPECT_EQ(answer, c.answer) << c.pieces[0];
  }
}

TEST(ThinkSplitter, KeepsAPartialClosingTagUntilItResolves) {
  ThinkSplitter s(false);
  auto a = s.push("<think>abc </th");
  ASSERT_EQ(a.size(), 1u);
  // The space is held together with "</th", so only "abc" comes out now; finish then returns both,
  // as the tag was not completed.
  EXPECT_EQ(a[0].text, "abc");
  auto f = s.finish();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].text, " </th");
}

TEST(PromptOpensThinking, TheWhiteSpaceAfterTheTagAside) {
  struct Case {
    const char* rendered;
    bool opens;
  } cases[] = {
      {"<|assistant|><think>", true},       {"<|assistant|><think>\n", true},
      {"<|assistant|><think>\r\n \t", true}, {"<think>", true},
      {"<|assistant|>", false},             {"<think></think>\n", false},
      {"<think>\nplan", false},             {"think>\n", false},
      {"", false},                          {"\n\n", false},
  };
  // Only white space may follow the tag: "<think>\nplan" has text after it and "think>\n" lacks
  // the first character, so neither opens thinking.
  for (const Case& c : cases) EXPECT_EQ(prompt_opens_thinking(c.rendered), c.opens) << c.rendered;
}

}  // namespace
}  // namespace pelk
