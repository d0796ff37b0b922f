/*
 * Checks loading, encoding and decoding of BPE tokenizers through their public calls, against two
 * small tokenizer files built in memory as JSON. One file is byte-level, the other
 * SentencePiece-like; a test loads one as it stands or changes a part of it first, so that a
 * refusal can be traced to that change. Expected ids follow from how the two builders number their
 * vocabularies, so renumbering a builder breaks the tests that use it. Streamed decoding is held
 * against decoding the same ids in one go, and both must give the same text.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace pelk {
namespace {

using nlohmann::json;

// A byte-level tokenizer whose vocabulary is the 256 byte characters plus "é" and " é",
// so that "é" can also be spelled as two byte tokens.
json byte_level_file() {
  // The keys are characters standing for bytes, not raw bytes, since dump() throws on a string
  // that is not valid UTF-8.
  json vocab = json::object();
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // Bytes that are not printable take the code points from 256 on, in byte order. The 32 bytes
    // below the blank use up 256 to 287, so the blank becomes 288 (U+0120), the "Ġ" of the entries
    // below.
    char32_t c = printable ? b : 256 + extra++;
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      // Two bytes of UTF-8 are always enough: 68 bytes are not printable, so the highest code
      // point is 256 + 67 = 323, far below 0x800.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    // A byte's token has the byte's own value as its id, which lets the tests write 'a' or 0xE2
    // where an id is wanted.
    vocab[s] = b;
  }
  vocab["Ã©"] = 256;   // "é" as byte-level characters
  vocab["ĠÃ©"] = 257;  // " é"
  // Both parts of a merge must be in the vocabulary, and "ĠÃ" is the left part of the last merge.
  vocab["ĠÃ"] = 258;
  return {
      {"added_tokens", json::array({{{"id", 259}, {"content", "<|end|>"}, {"special", true}, {"normalized", false}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({"Ã ©", "Ġ Ã", "ĠÃ ©"})}}},
  };
}

// A SentencePiece-style tokenizer with byte fallback.
json sentencepiece_file() {
  // The only merge joins "▁" and "x", so a blank before "x" encodes as the one token 4, while a
  // "▁" before anything else stays 2.
  json vocab = {{"<unk>", 0}, {"<s>", 1}, {"▁", 2}, {"x", 3}, {"▁x", 4}};
  for (int b = 0; b < 256; ++b) {
    // "<0xFF>" is six characters, seven with its terminator.
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    vocab[name] = 5 + b;
  }
  // The normalizer puts one "▁" in front and turns blanks into "▁"; the decoder reverses both.
  // Fuse has to come before Strip: with the text in one piece, Strip takes off just the leading
  // blank, not one from each token.
  return {
      {"added_tokens", json::array({{{"id", 1}, {"content", "<s>"}, {"special", true}, {"normalized", false}}})},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", json::array({{{"type", "Prepend"}, {"prepend", "▁"}},
                                                                          {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}})}}},
      {"pre_tokenizer", nullptr},
      {"post_processor", {{"type", "TemplateProcessing"},
                          {"single", json::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
                          {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}}},
      {"decoder", {{"type", "Sequence"}, {"decoders", json::array({{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
                                                                     {{"type", "ByteFallback"}}, {{"type", "Fuse"}},
                                                                     {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({"▁ x"})}, {"byte_fallback", true},
                 {"unk_token", "<unk>"}, {"fuse_unk", true}}},
  };
}

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns one. After a failed load the loader's error is reported and the calling test still goes
// on.
std::shared_ptr<const Tokenizer> load(const json& file) {
  auto loaded = Tokenizer::from_json(file.dump());
  EXPECT_TRUE(loaded.ok()) << loaded.error;
  return loaded.tokenizer;
}

// Gives one entry per id, empty where the stream held text back, so that a test can index the
// pieces by token. What is still held after the last id goes to *rest, which must not be null.
std::vector<std::string> stream_pieces(const Tokenizer& t, const std::vector<uint32_t>& ids, std::string* rest) {
  DecodeStream stream(false);
  std::vector<std::string> pieces;
  for (uint32_t id : ids) {
    auto r = stream.push(t, id);
    EXPECT_TRUE(r.ok()) << r.error;
    pieces.push_back(r.text);
  }
  *rest = stream.rest(t).text;
  return pieces;
}

TEST(TokenizerDecodeStream, HoldsBackACharacterUntilItsLastByte) {
  auto t = load(byte_level_file());
  // "a", then "é" spelled as its two bytes (0xC3 = id 195, 0xA9 = id 169), then "b".
  std::string rest;
  // 0xC3 opens a two-byte character, so its push gives empty text and the push of 0xA9 gives the
  // whole "é".
  auto pieces = stream_pieces(*t, {'a', 195, 169, 'b'}, &rest);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "é", "b"}));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(t->decode(std::vector<uint32_t>{'a', 195, 169, 'b'}, false).text, "aéb");
}

TEST(TokenizerDecodeStream, AReplyEndingInsideACharacterEndsWithTheReplacementCharacter) {
  auto t = load(byte_level_file());
  std::string rest;
  // E2 82 are the first two of the three bytes of "€". Neither push may show them, and rest()
  // gives a single U+FFFD (EF BF BD) for both together, not one for each.
  auto pieces = stream_pieces(*t, {'a', 0xE2, 0x82}, &rest);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(rest, "\xEF\xBF\xBD");
}

TEST(TokenizerDecodeStream, ByteFallbackRunsSettleOnlyWithTheNextToken) {
  auto t = load(sentencepiece_file());
  // Byte b has the id 5 + b in this vocabulary, so 0xE2 is 231. A run of such tokens is judged as
  // a whole: 0x49 alone would be "I", but with 0xAD after it the run is not UTF-8 and each of its
  // bytes becomes U+FFFD. That is why even a complete character has to wait until the run has
  // ended.
  uint32_t byte = 5;
  // "x", then the bytes of "€" (E2 82 AC), then "▁x"; then a broken run: 0x49 0xAD.
  std::vector<uint32_t> ids = {3, byte + 0xE2, byte + 0x82, byte + 0xAC, 4, byte + 0x49, byte + 0xAD, 3};
  std::string rest;
  auto pieces = stream_pieces(*t, ids, &rest);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  joined += rest;
  // The two ways of decoding could be wrong alike, so the literal on the next line pins the text
  // itself.
  EXPECT_EQ(joined, t->decode(ids, false).text);
  EXPECT_EQ(joined, "x€ x\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(pieces[3], "");  // "€" is only given out with the token after it
  EXPECT_EQ(pieces[4], "€ x");

  // A special token that is skipped does not settle a run: 0x49 and 0xAD still meet.
  DecodeStream skipping(true);
  std::string shown;
  // Id 1 is "<s>"; if it ended the run, 0x49 would come out as "I". The u suffixes match the type
  // of byte + 0x49, since a braced list in a range-for needs a single element type.
  for (uint32_t id : {byte + 0x49, 1u, byte + 0xAD, 3u}) shown += skipping.push(*t, id).text;
  shown += skipping.rest(*t).text;
  EXPECT_EQ(shown, "\xEF\xBF\xBD\xEF\xBF\xBDx");
  EXPECT_EQ(shown, t->decode(std::vector<uint32_t>{byte + 0x49, 1, byte + 0xAD, 3}, true).text);
}

TEST(TokenizerEncode, AddsTheTemplateTokensOnlyWhenAsked) {
  auto t = load(sentencepiece_file());
  // The normalizer makes "▁x▁x" of this, and the merge turns each half into token 4.
  EXPECT_EQ(t->encode("x x", false).ids, (std::vector<uint32_t>{4, 4}));
  EXPECT_EQ(t->encode("x x", true).ids, (std::vector<uint32_t>{1, 4, 4}));
  // The special token is recognised in the text even when the template is not asked for. The "x"
  // after it gets a "▁" of its own, hence 4 and not 3.
  EXPECT_EQ(t->encode("<s>x", false).ids, (std::vector<uint32_t>{1, 4}));
  // "é" is not in the vocabulary: its two bytes.
  EXPECT_EQ(t->encode("é", false).ids, (std::vector<uint32_t>{2, 5 + 0xC3, 5 + 0xA9}));
}

TEST(TokenizerEncode, RefusesIllFormedUtf8) {
  auto t = load(byte_level_file());
  // 0xC3 at index 2 announces a second byte that never comes. The error gives that index, counted
  // from 0, and the well-formed "ab" before it yields no ids either.
  auto r = t->encode("ab\xC3", false);
  EXPECT_EQ(r.error, "the text is not valid UTF-8 (at byte 2)");
  EXPECT_TRUE(r.ids.empty());
}

TEST(TokenizerDecode, SkipsSpecialTokensWhenAskedAndRefusesUnknownIds) {
  auto t = load(byte_level_file());
  // 259 is the special "<|end|>" and 257 is " é", whose blank must survive when the special token
  // is skipped.
  std::vector<uint32_t> ids = {'a', 259, 257};
  EXPECT_EQ(t->decode(ids, false).text, "a<|end|> é");
  EXPECT_EQ(t->decode(ids, true).text, "a é");
  EXPECT_EQ(t->decode(std::vector<uint32_t>{'a', 4000}, false).error, "the token id 4000 is not in the vocabulary");
  // The model's 259 entries, ids 0 to 258, plus the added token.
  EXPECT_EQ(t->vocab_size(), 260u);
  ASSERT_EQ(t->added_tokens().size(), 1u);
  EXPECT_EQ(t->added_tokens()[0].text, "<|end|>");
  EXPECT_TRUE(t->is_special(259));
}

TEST(TokenizerLoad, RefusesWhatItDoesNotSupportNamingIt) {
  struct Case {
    // The top-level member of the file that the value replaces.
    const char* member;
    json value;
    // The whole message, compared exactly. For a Sequence it names the inner part that is refused,
    // "Punctuation", not the Sequence.
    const char* error;
  } cases[] = {
      {"model", {{"type", "Unigram"}, {"vocab", json::array()}}, "the tokenizer model \"Unigram\" is not supported (only BPE is)"},
      {"model", {{"type", "WordPiece"}, {"vocab", json::object()}}, "the tokenizer model \"WordPiece\" is not supported (only BPE is)"},
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", ""}}, "the normalizer \"Precompiled\" is not supported"},
      {"normalizer", {{"type", "BertNormalizer"}}, "the normalizer \"BertNormalizer\" is not supported"},
      {"pre_tokenizer", {{"type", "Whitespace"}}, "the pre-tokenizer \"Whitespace\" is not supported"},
      {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", json::array({{{"type", "Punctuation"}}})}},
       "the pre-tokenizer \"Punctuation\" is not supported"},
      {"decoder", {{"type", "WordPiece"}}, "the decoder \"WordPiece\" is not supported"},
      {"post_processor", {{"type", "Fancy"}}, "the post-processor \"Fancy\" is not supported"},
      {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
       "the pattern (unclosed does not compile: end pattern with unmatched parenthesis"},
      {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "a"}}}, {"behavior", "Sideways"}},
       "the pre-tokenizer Split: the split behaviour \"Sideways\" is not supported"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that just the one member differs from a file that loads.
    json file = byte_level_file();
    file[c.member] = c.value;
    auto loaded = Tokenizer::from_json(file.dump());
    EXPECT_FALSE(loaded.ok()) << c.member;
    EXPECT_EQ(loaded.error, c.error);
  }
  // These two cases edit the model in place, because the rest of it must stay valid for the loader
  // to reach the point under test.
  json file = byte_level_file();
  file["model"]["dropout"] = 0.1;
  EXPECT_EQ(Tokenizer::from_json(file.dump()).error, "BPE dropout is not supported (it makes tokenization random)");
  file = byte_level_file();
  // The left part is in the vocabulary and the right one is not: one unknown part is enough.
  file["model"]["merges"].push_back("Ã nothere");
  EXPECT_EQ(Tokenizer::from_json(file.dump()).error,
            "the BPE merge \"Ã nothere\" names a token that is not in the vocabulary");
}

TEST(TokenizerLoad, ReportsUnreadableFilesAndBrokenJson) {
  EXPECT_EQ(Tokenizer::from_file("/nonexistent/tokenizer.json").error, "No such file or directory (os error 2)");
  // The text is 10 bytes long and ends where a value has to follow, so the reported position is
  // its length.
  EXPECT_EQ(Tokenizer::from_json("{\"model\": ").error, "the tokenizer file is not valid JSON (at byte 10)");
  // An array is well-formed JSON, so this gets past the parser and is refused for its type.
  EXPECT_EQ(Tokenizer::from_json("[]").error, "the tokenizer file is not a JSON object");
}

// Files that once crashed the loader (found by its fuzz target) or were misread; each is refused.
TEST(TokenizerLoad, HostileFilesAreRefusedCleanly) {
  struct Case {
    std::string file, error;
  };
  // Cut to 32 bits, 4294967297 would be 1 and 4294967296 would be 0, both ordinary-looking ids.
  // The first two files need nothing else in them: a number beyond the range of a double is
  // refused while the JSON is read.
  const Case cases[] = {
      {R"({"model": {"type": "BPE", "dropout": 0.1e4000}})", "the tokenizer file is not valid JSON (a number out of range)"},
      {R"({"added_tokens": [{"id": -1e999}]})", "the tokenizer file is not valid JSON (a number out of range)"},
      // Ids past 32 bits once wrapped to small ones that the prompt then carried.
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []},
          "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}},
                             {"Sequence": {"id": "A"}}], "special_tokens": {"<s>": {"ids": [4294967297]}}}})",
       "the post-processor TemplateProcessing: the special token \"<s>\" has an id that is not one"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []},
          "post_processor": {"type": "RobertaProcessing", "cls": ["<s>", 4294967296], "sep": ["</s>", 2]}})",
       "the post-processor RobertaProcessing: \"cls\" is not a token and its id"},
      // One id of millions once made a table of millions of empty texts (seconds, hundreds of MiB).
      {R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 8555550}, "merges": []}})",
       "the BPE model's vocabulary gives \"b\" the id 8555550: the vocabulary limit is reached (ids lie below 2097152)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokenizer::from_json(c.file).error, c.error) << c.file;
}

TEST(TokenizerThreads, EncodesFromManyThreadsAtOnce) {
  auto t = load(byte_level_file());
  std::string text;
  for (int i = 0; i < 200; ++i) text += "é x<|end|> ée ";
  // Taken on this thread before the others start, as the reference for their results.
  auto expected = t->encode(text, false).ids;
  std::vector<std::thread> threads;
  std::vector<bool> same(4, false);
  // Each lambda copies i, which the loop goes on changing, but refers to the other locals, so the
  // threads must be joined before this scope ends.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      bool all = true;
      for (int k = 0; k < 50; ++k) all &= t->encode(text, false).ids == expected;
      same[i] = all;
    });
  for (auto& th : threads) th.join();
  for (bool s : same) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A Strip decoder that may cut a token from both ends: a token made only of the stripped
// character, or an empty one, becomes empty text rather than a failure.
TEST(TokenizerDecode, StripOnBothEndsOfATokenOfOnlyTheStrippedCharacter) {
  json file = sentencepiece_file();
  file["decoder"] = {{"type", "Strip"}, {"content", "x"}, {"start", 1}, {"stop", 1}};
  file["post_processor"] = nullptr;
  auto t = load(file);
  // The cut at the start takes the "x", so the cut at the end meets a text that is already empty.
  EXPECT_EQ(t->decode(std::vector<uint32_t>{3}, false).text, "");
  // Each token is stripped by itself: "x" becomes empty, while "▁x" starts with another character
  // and loses just its last one.
  EXPECT_EQ(t->decode(std::vector<uint32_t>{3, 4}, false).text, "▁");
  // The right side copies the old Strip decoder before the assignment replaces it. With Fuse in
  // front, Strip works on the joined text, which is empty for no ids.
  file["decoder"] = {{"type", "Sequence"}, {"decoders", json::array({{{"type", "Fuse"}}, file["decoder"]})}};
  EXPECT_EQ(load(file)->decode(std::vector<uint32_t>{}, false).text, "");
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

TEST(TokenizerLoad, ADirectoryIsNotATokenizerFile) {
  // Linux lets a directory be opened for reading and fails at the read, so the loader has to
  // report errors from that step too.
  EXPECT_EQ(Tokenizer::from_file(PELK_SOURCE_DIR).error, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A pattern that backtracks without end makes the search give up: that is an error, not a
// text left unsplit.
TEST(TokenizerEncode, APatternSearchThatGivesUpIsAnError) {
  json file = byte_level_file();
  file["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a+)+$"}}}, {"behavior", "Isolated"}};
  auto t = load(file);
  // The 40 letters can be shared out among the rounds of (a+)+ in 2^39 ways, and the "b" makes
  // each of them fail at $. With far fewer letters the search could finish, and the test would
  // miss the limit.
  auto r = t->encode(std::string(40, 'a') + "b", false);
  // rfind from position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(r.error.rfind("the text cannot be split by the tokenizer's pattern: ", 0), 0u) << r.error;
  EXPECT_TRUE(r.ids.empty());
}

}  // namespace
}  // namespace pelk
