// Normalizers: text to text, before the text is split.
#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"
#include "tokenizer/pattern.h"
#include "tokenizer/stages.h"
#include "tokenizer/unicode.h"

namespace pelk::tok {

namespace {

// Leaves the flag alone, so a change of form still counts as keeping the start of the text.
struct UnicodeForm : Normalizer {
  NormalForm form;
  explicit UnicodeForm(NormalForm f) : form(f) {}
  std::string apply(std::string text, bool&) const override { return normalize(text, form); }
};

struct Lowercase : Normalizer {
  std::string apply(std::string text, bool&) const override { return to_lowercase(text); }
};

// Drops the characters that are marks and copies the rest byte for byte. An accented letter stored
// as one code point is no mark itself, so it keeps its accent unless an earlier step, such as NFD,
// has split it into letter and mark.
struct StripAccents : Normalizer {
  std::string apply(std::string text, bool& start_kept) const override {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
      size_t start = pos;
      // The call moves pos past the character, so start to pos are its bytes whatever its UTF-8
      // length.
      char32_t c = next_char(text, pos);
      if (!is_mark(c))
        out.append(text, start, pos - start);
      else if (start == 0)
        start_kept = false;
    }
    return out;
  }
};

struct Strip : Normalizer {
  bool left = true, right = true;
  std::string apply(std::string text, bool& start_kept) const override {
    size_t begin = 0, end = text.size();
    // Both loops move begin and end by whole characters, never into the middle of a UTF-8
    // sequence.
    if (left) {
      while (begin < end) {
        size_t next = begin;
        if (!is_unicode_space(next_char(text, next))) break;
        begin = next;
      }
    }
    if (right) {
      // The bound is begin, not 0: when the left pass has eaten a text of nothing but spaces, this
      // loop does not run and the result is empty.
      while (end > begin) {
        size_t start = previous_char_start(text, end);
        size_t probe = start;
        if (!is_unicode_space(next_char(text, probe))) break;
        end = start;
      }
    }
    // Only trimming on the left loses the start; spaces cut from the right leave the flag as it
    // was.
    if (begin > 0) start_kept = false;
    return text.substr(begin, end - begin);
  }
};

struct Prepend : Normalizer {
  std::string prefix;
  // An empty text stays empty instead of becoming the bare prefix.
  std::string apply(std::string text, bool&) const override { return text.empty() ? text : prefix + text; }
};

struct Replace : Normalizer {
  Pattern pattern;
  std::string content;
  Replace(const json& desc, std::string_view where)
      : pattern(required(desc, "pattern", where), where), content(string_field(desc, "content", where)) {}
  std::string apply(std::string text, bool& start_kept) const override {
    // Deleting a match at the very front loses the start, while non-empty content would stand in
    // its place. Deleting " " from " a" clears the flag, because the first span is the match;
    // deleting it from "a b" does not, because the first span is "a".
    if (content.empty() && !text.empty() && pattern.spans(text).front().is_match) start_kept = false;
    return pattern.replace(text, content);
  }
};

struct Sequence : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> steps;
  std::string apply(std::string text, bool& start_kept) const override {
    // The steps run in list order and share one flag. A step may clear it but none sets it again,
    // so one lost start is remembered to the end.
    for (const auto& s : steps) text = s->apply(std::move(text), start_kept);
    return text;
  }
};

}  // namespace

// Builds the normalizer a JSON description names, calling itself for the members of a Sequence. A
// JSON null gives nullptr, meaning there is nothing to do, and an unknown kind throws.
std::unique_ptr<Normalizer> make_normalizer(const json& desc) {
  if (desc.is_null()) return nullptr;
  std::string kind = kind_of(desc, "normalizer");
  std::string where = "the normalizer " + kind;
  if (kind == "NFC") return std::make_unique<UnicodeForm>(NormalForm::NFC);
  if (kind == "NFD") return std::make_unique<UnicodeForm>(NormalForm::NFD);
  if (kind == "NFKC") return std::make_unique<UnicodeForm>(NormalForm::NFKC);
  if (kind == "NFKD") return std::make_unique<UnicodeForm>(NormalForm::NFKD);
  if (kind == "Lowercase") return std::make_unique<Lowercase>();
  if (kind == "StripAccents") return std::make_unique<StripAccents>();
  if (kind == "Strip") {
    auto s = std::make_unique<Strip>();
    s->left = bool_field(desc, "strip_left", true, where);
    s->right = bool_field(desc, "strip_right", true, where);
    return s;
  }
  if (kind == "Prepend") {
    auto p = std::make_unique<Prepend>();
    p->prefix = string_field(desc, "prepend", where);
    return p;
  }
  if (kind == "Replace") return std::make_unique<Replace>(desc, where);
  if (kind == "Sequence") {
    auto seq = std::make_unique<Sequence>();
    const json& list = required(desc, "normalizers", where);
    if (!list.is_array()) throw TokenizerError(where + ": \"normalizers\" is not a list");
    for (const json& item : list) {
      auto step = make_normalizer(item);
      // Null members are left out here, so Sequence::apply can call every step without a check.
      if (step) seq->steps.push_back(std::move(step));
    }
    return seq;
  }
  throw TokenizerError("the normalizer \"" + kind + "\" is not supported");
}

}  // namespace pelk::tok
