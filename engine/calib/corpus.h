// The built-in calibration corpus (documents of prose, docs, code, tables and chat, stored
// compressed in the program) and the two calibration sequences woven from it, every position
// labelled with the kind of text it came from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chat/chat.h"
#include "packer/json.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

// A chat message as the corpus's conversations hold them.
struct Message {
  std::string role;
  std::string content;
};

// The corpus text, inflated once per process.
const std::string& inflate_corpus();

struct CorpusPiece {
  std::string kind;
  std::string name;
  std::string body;  // trimmed of white space
};

// The documents of a corpus text: each starts with a line "@@@ kind name".
std::vector<CorpusPiece> split_corpus(std::string_view text);

struct CorpusDoc {
  std::string kind;
  std::string name;
  std::vector<uint32_t> ids;
};

struct KindSpan {
  std::string kind;
  uint64_t first = 0;
  uint64_t end = 0;  // exclusive
};

struct CalibSequence {
  std::vector<uint32_t> ids;
  std::vector<KindSpan> spans;  // tile 0 .. ids.size()
};

Result<Message, std::string> message_from_json(const JsonValue& value);

// A conversation as plain "role: content" lines, for a model without a chat template.
std::string plain_conversation(const std::vector<Message>& messages);

// The conversation as one prompt text by the chat template, without a generation prompt.
Result<std::string, std::string> tokenize_conversation(const Chat& chat, const std::vector<Message>& messages);

// Token ids of each document: chat bodies through the template (or "role: content" lines
// without one), the other kinds as plain text.
Result<std::vector<CorpusDoc>, std::string> tokenize_corpus(const std::vector<CorpusPiece>& pieces,
                                                            const Tokenizer& tokenizer, const Chat* chat);

// The two calibration sequences of at most `length` tokens: slices of up to 512 tokens of each
// kind in turn, the kinds in byte order for the first and reversed for the second.
std::vector<CalibSequence> weave_sequences(const std::vector<CorpusDoc>& docs, uint64_t length);

// The stored corpus: a zlib stream.
extern const unsigned char kCalibCorpusZ[];
extern const size_t kCalibCorpusZSize;

}  // namespace pelk
