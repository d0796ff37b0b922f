/*
 * Builds a set of stage objects from a tokenizer.json document and runs text through them in both
 * directions. Loading turns the exceptions thrown while the stages are built into error texts.
 * Encoding checks the UTF-8, lets the added vocabulary cut the text into added tokens and plain
 * segments, splits the segments into pieces and has the model append its ids to one list. Decoding
 * looks up the text of each id, the added tokens before the model, and lets the decoder rewrite
 * the whole list before it is joined.
 */
#include "tokenizer/tokenizer.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/bpe.h"
#include "tokenizer/json_fields.h"
#include "tokenizer/post_processor.h"
#include "tokenizer/stages.h"
#include "tokenizer/unicode.h"

namespace pelk {

using tok::json;
using tok::TokenizerError;

// The normalizer, pre-tokenizer, post-processor and decoder may be null, which means the document
// has no such stage. The model and the added vocabulary are set by every successful load and are
// used without a check.
struct Tokenizer::Parts {
  std::unique_ptr<tok::Normalizer> normalizer;
  std::unique_ptr<tok::PreTokenizer> pre_tokenizer;
  std::unique_ptr<tok::Bpe> model;
  std::unique_ptr<tok::PostProcessor> post_processor;
  std::unique_ptr<tok::Decoder> decoder;
  std::unique_ptr<tok::AddedVocabulary> added;
  std::vector<AddedTokenEntry> added_table;
  uint32_t vocab_size = 0;
  bool decoder_joins_bytes = false;  // the decoder has ByteFallback
};

namespace {

std::unique_ptr<tok::Bpe> make_model(const json& desc) {
  if (!desc.is_object()) throw TokenizerError("the tokenizer file has no model");
  std::string kind;
  auto type = desc.find("type");
  // A type that is missing or not a string falls through to the test for merges and vocab, so a
  // null type beside both still counts as BPE.
  if (type != desc.end() && type->is_string())
    kind = type->get<std::string>();
  else if (desc.contains("merges") && desc.contains("vocab"))
    kind = "BPE";  // files of old writers leave the type out
  if (kind != "BPE") {
    // A type "Foo" is reported by name in quotes; an object without type and merges is reported as
    // "without a type".
    throw TokenizerError("the tokenizer model " + (kind.empty() ? std::string("without a type") : "\"" + kind + "\"") +
                         " is not supported (only BPE is)");
  }
  return std::make_unique<tok::Bpe>(desc);
}

const json& member_or_null(const json& doc, const char* key) {
  // Static because a reference to it is returned: a local null would be gone before the caller
  // reads it. A missing key and an explicit null thus look the same to the callers.
  static const json null_value;
  auto it = doc.find(key);
  return it == doc.end() ? null_value : *it;
}

// Calls itself on the entries of "decoders", so a kind nested inside a sequence of sequences is
// found too.
bool has_decoder(const json& desc, std::string_view kind) {
  if (!desc.is_object()) return false;
  if (desc.value("type", "") == kind) return true;
  auto steps = desc.find("decoders");
  if (steps == desc.end() || !steps->is_array()) return false;
  for (const json& step : *steps)
    if (has_decoder(step, kind)) return true;
  return false;
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defined here, where Parts is complete; the header only declares it, and unique_ptr cannot delete
// an incomplete type.
Tokenizer::~Tokenizer() = default;

TokenizerLoad Tokenizer::from_json(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::parse_error& e) {
    // The library counts bytes from 1 and the message from 0, so its byte 1 is reported as 0; a
    // count of 0 stays 0.
    return {nullptr, "the tokenizer file is not valid JSON (at byte " + std::to_string(e.byte > 0 ? e.byte - 1 : 0) + ")"};
  } catch (const json::out_of_range&) {
    // A number past the range of a double ("1e400"), which other readers refuse too.
    return {nullptr, "the tokenizer file is not valid JSON (a number out of range)"};
  }
  try {
    if (!doc.is_object()) throw TokenizerError("the tokenizer file is not a JSON object");
    auto parts = std::make_unique<Parts>();
    parts->normalizer = tok::make_normalizer(member_or_null(doc, "normalizer"));
    parts->pre_tokenizer = tok::make_pre_tokenizer(member_or_null(doc, "pre_tokenizer"));
    parts->model = make_model(member_or_null(doc, "model"));
    parts->post_processor = tok::make_post_processor(member_or_null(doc, "post_processor"));
    parts->decoder = tok::make_decoder(member_or_null(doc, "decoder"));
    parts->decoder_joins_bytes = has_decoder(member_or_null(doc, "decoder"), "ByteFallback");
    // Takes the finished model and normalizer, so it has to come after both.
    parts->added = std::make_unique<tok::AddedVocabulary>(member_or_null(doc, "added_tokens"), *parts->model,
                                                          parts->normalizer.get());
    parts->vocab_size = parts->model->id_limit();
    for (const tok::AddedToken& t : parts->added->tokens()) {
      parts->added_table.push_back({t.id, t.content, t.special});
      // An added token may lie past the model's ids: with a limit of 32000, an added id 32000
      // raises the size to 32001, while an added id 5 leaves it alone.
      parts->vocab_size = std::max(parts->vocab_size, t.id + 1);
    }
    // Uses new because make_shared could not reach the private constructor.
    return {std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(parts))), ""};
  } catch (const TokenizerError& e) {
    return {nullptr, e.what()};
  } catch (const json::exception& e) {
    return {nullptr, std::string("the tokenizer file is malformed: ") + e.what()};
  }
}

TokenizerLoad Tokenizer::from_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return {nullptr, os_error_text(text.error().err)};
  return from_json(*text);
}

TokenIds Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  TokenIds out;
  // Checked before any stage runs, so split receives only well-formed text. The bytes 61 FF are
  // refused at byte 1.
  size_t bad = tok::first_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    out.error = "the text is not valid UTF-8 (at byte " + std::to_string(bad) + ")";
    return out;
  }
  try {
    const Parts& p = *parts_;
    std::vector<tok::Piece> pieces;
    // The normalizer is not applied in this function but handed to split. A segment with a token
    // of 0 or more is an added token, whose id goes straight out past the pre-tokenizer and the
    // model.
    for (tok::Segment& seg : p.added->split(text, p.normalizer.get())) {
      if (seg.token >= 0) {
        out.ids.push_back(static_cast<uint32_t>(seg.token));
        continue;
      }
      pieces.clear();
      pieces.push_back({std::move(seg.text), seg.at_origin});
      if (p.pre_tokenizer) p.pre_tokenizer->apply(pieces);
      for (const tok::Piece& piece : pieces) p.model->tokenize(piece.text, out.ids);
    }
    if (add_special_tokens && p.post_processor) p.post_processor->apply(out.ids);
  } catch (const TokenizerError& e) {
    // Ids of earlier segments may already be in the list; a failed call returns none of them.
    out.ids.clear();
    out.error = e.what();
  }
  return out;
}

DecodedText Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const Parts& p = *parts_;
  DecodedText out;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    const std::string* text = nullptr;
    // An id known to both tables takes the added token's text, the same precedence as in
    // id_to_token.
    if (const tok::AddedToken* added = p.added->by_id(id))
      text = &added->decoded;
    else
      text = p.model->id_to_token(id);
    if (!text) {
      out.error = "the token id " + std::to_string(id) + " is not in the vocabulary";
      return out;
    }
    // Decided by the text and not by the id, so a model token spelled like a special token is left
    // out as well.
    if (skip_special_tokens && p.added->is_special_text(*text)) continue;
    tokens.push_back(*text);
  }
  if (p.decoder) {
    p.decoder->apply(tokens);
    for (const std::string& t : tokens) out.text += t;
  } else {
    // Without a decoder the tokens are joined by single spaces: "a" and "b" give "a b".
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out.text.push_back(' ');
      out.text += tokens[i];
    }
  }
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = parts_->added->id_of(token)) return id;
  return parts_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const tok::AddedToken* added = parts_->added->by_id(id)) return added->decoded;
  if (const std::string* text = parts_->model->id_to_token(id)) return *text;
  return std::nullopt;
}

const std::vector<AddedTokenEntry>& Tokenizer::added_tokens() const { return parts_->added_table; }

bool Tokenizer::is_special(uint32_t id) const {
  auto text = id_to_token(id);
  return text && parts_->added->is_special_text(*text);
}

bool Tokenizer::may_change_with_next(uint32_t id) const {
  if (!parts_->decoder_joins_bytes) return false;
  auto text = id_to_token(id);
  // A byte token is told by its shape: six bytes that begin with "<0x" and end in '>', such as
  // "<0x0A>". Without a ByteFallback step such text is not joined with its neighbours, hence the
  // test before it.
  return text && text->size() == 6 && text->compare(0, 3, "<0x") == 0 && (*text)[5] == '>';
}

uint32_t Tokenizer::vocab_size() const { return parts_->vocab_size; }

}  // namespace pelk
