// The reply text pipeline: token ids to text that may be shown, cut at stop strings, with the
// model's thinking split from its answer. One instance of each per reply and thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

// Token ids to text, holding back a character whose bytes are not all there yet.
class Detokenizer {
 public:
  explicit Detokenizer(bool skip_special_tokens) : stream_(skip_special_tokens) {}
  // The text the new id completes (possibly empty), or the tokenizer's error text.
  Result<std::string, std::string> push(const Tokenizer& tokenizer, uint32_t id);
  // The text not returned yet (a trailing U+FFFD included); called once at the end.
  Result<std::string, std::string> next_text(const Tokenizer& tokenizer) const;

 private:
  DecodeStream stream_;
};

// Cuts the reply at the first of its stop strings and holds back a tail that could still
// become one.
struct StopMatcher {
  std::vector<std::string> stops;  // non-empty ones, in the request's order
  std::string pending;
  bool stopped = false;
  bool include_stop = false;
  std::string matched;  // the stop string found, once stopped

  explicit StopMatcher(const std::vector<std::string>& stop_strings);
  // The text that may be shown now.
  std::string push(std::string_view text);
  // The held-back text, emptied; at the end of a reply that no stop ended.
  std::string flush();
};

enum class ThinkState : uint8_t { kStart = 0, kThinking = 1, kAfterThinking = 2, kAnswer = 3 };
enum class PieceKind : uint8_t { kThinking = 0, kAnswer = 1 };

struct ReplyPiece {
  PieceKind kind;
  std::string text;
};

// Separates "<think>" ... "</think>" at the start of a reply from the answer.
struct ThinkSplitter {
  std::string buffer;
  bool strip_leading = false;
  ThinkState state = ThinkState::kStart;

  // With starts_in_thinking the prompt already opened the thinking block.
  explicit ThinkSplitter(bool starts_in_thinking);
  std::vector<ReplyPiece> push(std::string_view text);
  std::vector<ReplyPiece> finish();
};

// A rendered prompt that leaves the reply inside a thinking block: it ends with "<think>", the
// white space after it aside (the usual templates end the prompt with "<think>" and a line feed).
// run, its terminal chat and the HTTP API all decide by this.
bool prompt_opens_thinking(std::string_view rendered);

}  // namespace pelk
