// A Hugging Face tokenizer.json: load it, encode text to token ids, decode ids to text.
//
// Covers BPE models in the byte-level form and in the SentencePiece form with byte
// fallback, with their normalizers, pre-tokenizers, post-processors, decoders and added
// tokens. A file that needs anything else is refused with a text naming what it needs.
// A loaded tokenizer is read-only: many threads may encode and decode with it at once.
// Token ids lie below 2,097,152 (eight times the largest vocabulary in use); a file that gives
// one past that is refused with "the vocabulary limit is reached".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

class Tokenizer;

// The outcome of loading: a tokenizer, or the error text.
struct TokenizerLoad {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::string error;
  bool ok() const { return tokenizer != nullptr; }
};

struct TokenIds {
  std::vector<uint32_t> ids;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

struct DecodedText {
  std::string text;   // UTF-8; an incomplete or broken byte sequence decodes to U+FFFD
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// One entry of the added-token table.
struct AddedTokenEntry {
  uint32_t id;
  std::string text;
  bool special;
};

class Tokenizer {
 public:
  // `json_text` is the content of a tokenizer.json.
  static TokenizerLoad from_json(std::string_view json_text);
  // Reads and loads the file; errors are the library's texts without the path.
  static TokenizerLoad from_file(const std::string& path);

  // Text (UTF-8) to ids; with `add_special_tokens` the post-processor adds its tokens
  // (a beginning-of-text token, say). Ill-formed UTF-8 is an error.
  TokenIds encode(std::string_view text, bool add_special_tokens) const;
  // Ids to text; with `skip_special_tokens` the special added tokens are left out.
  // An id that names no token is an error.
  DecodedText decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // The added tokens, by id.
  const std::vector<AddedTokenEntry>& added_tokens() const;
  bool is_special(uint32_t id) const;
  // Whether the text of `id` can still change with the ids after it: a byte token whose
  // character, or whose broken byte run, is only settled by the next token.
  bool may_change_with_next(uint32_t id) const;
  // One more than the highest id of any token (the model's or an added one).
  uint32_t vocab_size() const;

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  struct Parts;

 private:
  explicit Tokenizer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Decodes a stream of ids as they come, never giving out part of a character nor text that
// a later id could still change: each push returns the text that the new id settles.
// Decoding a window that starts one token back lets the decoder apply the spacing rules
// that depend on the token before. Byte tokens wait for the token after their run, since
// a broken run decodes to one U+FFFD per byte, the bytes before the break included.
class DecodeStream {
 public:
  explicit DecodeStream(bool skip_special_tokens) : skip_special_(skip_special_tokens) {}

  // Appends `id`; returns the new text (possibly empty) or the decode error.
  DecodedText push(const Tokenizer& tokenizer, uint32_t id);
  // The text not given out yet, a trailing U+FFFD included when the stream ends inside a
  // character. Does not change the stream.
  DecodedText rest(const Tokenizer& tokenizer) const;

  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  struct Windows {
    std::string before, full;
    std::string error;
  };
  Windows decode_windows(const Tokenizer& tokenizer) const;

  std::vector<uint32_t> ids_;
  size_t prefix_offset_ = 0;
  size_t read_offset_ = 0;
  bool skip_special_;
  bool open_byte_run_ = false;  // the ids since the last shown text end in byte tokens
};

}  // namespace pelk
