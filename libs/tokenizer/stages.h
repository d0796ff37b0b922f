// The stages a text passes through on its way to token ids, and back: normalizers,
// pre-tokenizers and decoders, each built from its object in tokenizer.json.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::tok {

// A run of text that is tokenized on its own. `at_origin` tells whether it begins at
// the first byte of the text given to encode (some stages treat that piece apart).
struct Piece {
  std::string text;
  bool at_origin = false;
};

struct Normalizer {
  virtual ~Normalizer() = default;
  // Clears `start_kept` when it removes the text's first character, so that what is left
  // no longer begins where the input did.
  virtual std::string apply(std::string text, bool& start_kept) const = 0;
  std::string apply(std::string text) const {
    bool start_kept = true;
    return apply(std::move(text), start_kept);
  }
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  // Replaces each piece by the pieces it splits into (empty ones dropped).
  virtual void apply(std::vector<Piece>& pieces) const = 0;
};

struct Decoder {
  virtual ~Decoder() = default;
  // Rewrites the token texts; the final text is their concatenation.
  virtual void apply(std::vector<std::string>& tokens) const = 0;
};

// Each returns nullptr for a JSON null and throws TokenizerError for a kind it does not know.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& desc);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const nlohmann::json& desc);
std::unique_ptr<Decoder> make_decoder(const nlohmann::json& desc);

// Whether a leading replacement character is put before a piece (Metaspace).
enum class PrependScheme { Always, First, Never };
PrependScheme prepend_scheme(const nlohmann::json& desc, std::string_view where);

// The byte-level alphabet: each byte as the printable character that stands for it.
const std::string& byte_level_char(unsigned char byte);

}  // namespace pelk::tok
