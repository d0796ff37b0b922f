// libFuzzer target: arbitrary bytes given to three fixed tokenizers (byte-level BPE,
// SentencePiece with byte fallback, Metaspace). The first byte picks the tokenizer and
// whether special tokens are added or skipped; the rest is the text, and also read as ids.
// Encoding refuses ill-formed UTF-8 and nothing else; a byte-level tokenizer gives back the
// text it encoded; the ids decode in one call or streamed to the same text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_files.h"
#include "tokenizer/tokenizer.h"

namespace {

std::shared_ptr<const pelk::Tokenizer> load(const char* name) {
  pelk::TokenizerLoad load = pelk::Tokenizer::from_json(pelk::fuzz::source_file(name));
  if (!load.tokenizer) __builtin_trap();
  return load.tokenizer;
}

std::string streamed(const pelk::Tokenizer& tokenizer, const std::vector<uint32_t>& ids, bool skip) {
  pelk::DecodeStream stream(skip);
  std::string text;
  for (uint32_t id : ids) {
    pelk::DecodedText piece = stream.push(tokenizer, id);
    if (!piece.ok()) __builtin_trap();
    text += piece.text;
  }
  pelk::DecodedText rest = stream.rest(tokenizer);
  if (!rest.ok()) __builtin_trap();
  return text + rest.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const pelk::Tokenizer> tokenizers[] = {
      load("tokenizers/byte_level.json"), load("tokenizers/sentencepiece.json"), load("tokenizers/metaspace.json")};
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const pelk::Tokenizer& tokenizer = *tokenizers[mode % 3];
  const bool special = mode & 0x10;
  const std::string_view text = pelk::fuzz::bytes_of(data + 1, size - 1);

  pelk::TokenIds ids = tokenizer.encode(text, special);
  if (ids.ok() != pelk::is_valid_utf8(text)) __builtin_trap();
  if (ids.ok()) {
    pelk::DecodedText back = tokenizer.decode(ids.ids, false);
    if (!back.ok()) __builtin_trap();
    if (mode % 3 == 0 && !special && back.text != text) __builtin_trap();
    if (streamed(tokenizer, ids.ids, false) != back.text) __builtin_trap();
  }

  // The same bytes as ids, some of them past the vocabulary.
  std::vector<uint32_t> raw((size - 1) / 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    uint16_t word;
    std::memcpy(&word, data + 1 + 2 * i, 2);
    raw[i] = word % (tokenizer.vocab_size() + 2);
  }
  pelk::DecodedText decoded = tokenizer.decode(raw, special);
  bool all_known = true;
  for (uint32_t id : raw) all_known = all_known && id < tokenizer.vocab_size();
  if (decoded.ok() && all_known && streamed(tokenizer, raw, special) != decoded.text) __builtin_trap();
  return 0;
}
