// The built-in corpus, its documents and the two calibration sequences woven from them.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "byte_tokenizer.h"
#include "calib/corpus.h"

namespace pelk {
namespace {

TEST(CalibCorpus, InflatesToTheTextFile) {
  // Opened as binary so that the comparison is byte for byte.
  std::ifstream in(std::string(PELK_SOURCE_DIR) + "/engine/calib/corpus.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(inflate_corpus(), text.str());
  // Equal addresses show that repeated calls hand out the same string, not a fresh copy.
  EXPECT_EQ(&inflate_corpus(), &inflate_corpus());
}

TEST(CalibCorpus, BuiltInDocumentsOfFiveKinds) {
  auto pieces = split_corpus(inflate_corpus());
  std::map<std::string, int> kinds;
  for (const auto& p : pieces) {
    kinds[p.kind]++;
    EXPECT_FALSE(p.body.empty()) << p.name;
    EXPECT_FALSE(p.name.empty());
  }
  // The size is checked before the lookups below, since operator[] would add a missing kind to the
  // map.
  EXPECT_EQ(kinds.size(), 5u);
  EXPECT_EQ(kinds["chat"], 3);
  EXPECT_EQ(kinds["table"], 2);
  auto tok = byte_tokenizer();
  auto docs = tokenize_corpus(pieces, *tok, nullptr);
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(docs->size(), pieces.size());
}

TEST(CalibCorpus, SplitsHeadersAndBodies) {
  // Covers a header without a name, a name with spaces, and a last header with neither body nor
  // newline. White space around a body is dropped.
  auto pieces = split_corpus("@@@ chat\n  [] \n@@@ prose a name with spaces\nbody\n\n@@@ docs only-header");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].kind, "chat");
  EXPECT_EQ(pieces[0].name, "");
  EXPECT_EQ(pieces[0].body, "[]");
  EXPECT_EQ(pieces[1].name, "a name with spaces");
  EXPECT_EQ(pieces[1].body, "body");
  EXPECT_EQ(pieces[2].kind, "docs");
  EXPECT_EQ(pieces[2].name, "only-header");
  EXPECT_EQ(pieces[2].body, "");
}

TEST(CalibCorpus, ChatBodiesAreCheckedAndJoined) {
  auto tok = byte_tokenizer();
  // The role is checked before the text: [{}] lacks both and reports the role. An element that is
  // not an object, such as 1, counts as having no role.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{\"role\": \"user\"}", "messages: not a list"},
      {"[{\"content\": \"hi\"}]", "a message with no role"},
      {"[{}]", "a message with no role"},
      {"[{\"role\": \"user\", \"content\": 5}]", "a message with no text"},
      {"[1]", "a message with no role"},
  };
  for (const auto& c : cases) {
    auto docs = tokenize_corpus({CorpusPiece{"chat", "x", c.body}}, *tok, nullptr);
    ASSERT_FALSE(docs) << c.body;
    EXPECT_EQ(docs.error(), c.error) << c.body;
  }
  auto bad = tokenize_corpus({CorpusPiece{"chat", "x", "[{"}}, *tok, nullptr);
  ASSERT_FALSE(bad);
  // rfind from position 0 tests for a prefix; what follows is the parser's own wording and is not
  // pinned.
  EXPECT_EQ(bad.error().rfind("messages: JSON: ", 0), 0u) << bad.error();

  auto joined = tokenize_corpus(
      {CorpusPiece{"chat", "x", "[{\"role\": \"user\", \"content\": \"hi\"}, {\"role\": \"assistant\", \"content\": \"yo\"}]"},
       CorpusPiece{"chat", "y", "[]"}},
      *tok, nullptr);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(tok->decode((*joined)[0].ids, false).text, "user: hi\nassistant: yo");
  // An empty message list is no error and gives a document without tokens.
  EXPECT_TRUE((*joined)[1].ids.empty());
}

// Consecutive ids let a woven token reveal its source: with the documents below, 20256 can only be
// token 256 of kind c.
std::vector<uint32_t> run(uint32_t from, size_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Checks that the spans cover the sequence from start to end in order, with no gap, overlap or
// empty span.
void expect_tiled(const CalibSequence& s) {
  uint64_t at = 0;
  for (const auto& span : s.spans) {
    EXPECT_EQ(span.first, at);
    EXPECT_GT(span.end, span.first);
    at = span.end;
  }
  EXPECT_EQ(at, s.ids.size());
}

TEST(CalibCorpus, WeavesSlicesOfEachKind) {
  // The documents are given as b, a, c, so that a coming first shows the order does not follow the
  // input.
  std::vector<CorpusDoc> docs = {{"b", "", run(10000, 10000)}, {"a", "", run(0, 10000)}, {"c", "", run(20000, 10000)}};
  auto seqs = weave_sequences(docs, 1000);
  ASSERT_EQ(seqs.size(), 2u);
  ASSERT_EQ(seqs[0].spans.size(), 2u);
  EXPECT_EQ(seqs[0].spans[0].kind, "a");
  EXPECT_EQ(seqs[0].spans[0].end, 512u);
  EXPECT_EQ(seqs[0].spans[1].kind, "b");
  // The first slice takes 512 tokens and the second is cut to the 488 that are left of 1000.
  EXPECT_EQ(seqs[0].spans[1].end, 1000u);
  EXPECT_EQ(seqs[0].ids[512], 10000u);
  EXPECT_EQ(seqs[1].spans[0].kind, "c");
  EXPECT_EQ(seqs[1].ids[0], 20256u);  // the second sequence starts at 256
  for (const auto& s : seqs) expect_tiled(s);
  // A length of 0 still gives sequences, but without ids.
  EXPECT_TRUE(weave_sequences(docs, 0)[0].ids.empty());
}

TEST(CalibCorpus, ShortKindsAndShortCorpora) {
  std::vector<CorpusDoc> docs = {{"x", "", run(0, 300)}};
  auto seqs = weave_sequences(docs, 2000);
  // The second sequence's first round takes tokens 256 to 299; later rounds restart at
  // (r x 211 + 256) mod 300 and the sequence still reaches its length.
  ASSERT_FALSE(seqs[1].spans.empty());
  // From token 256 only 300 - 256 = 44 tokens remain, so the span ends there.
  EXPECT_EQ(seqs[1].spans[0].end, 44u);
  EXPECT_EQ(seqs[1].ids[0], 256u);
  // Round 1 restarts at 467 mod 300 = 167.
  EXPECT_EQ(seqs[1].ids[44], (211u + 256u) % 300u);
  for (const auto& s : seqs) {
    EXPECT_EQ(s.ids.size(), 2000u);
    expect_tiled(s);
  }
  // The first sequence has no offset of 256: round 0 uses up all 300 tokens and round 1 starts at
  // 211.
  EXPECT_EQ(seqs[0].ids[300], 211u);
}

}  // namespace
}  // namespace pelk
