// Decoders: the texts of token ids back to the text they stand for.
#include <array>
#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"
#include "tokenizer/pattern.h"
#include "tokenizer/stages.h"
#include "tokenizer/unicode.h"

namespace pelk::tok {

namespace {

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < text.size()) out.push_back(next_char(text, pos));
  return out;
}

// The byte-level alphabet read backwards; -1 for characters outside it.
const std::array<int, 512>& byte_of_char() {
  // Built once, on the first call. The alphabet's characters must all lie below 512, as the fill
  // indexes t without a check.
  static const auto table = [] {
    std::array<int, 512> t;
    t.fill(-1);
    for (int b = 0; b < 256; ++b) {
      const std::string& s = byte_level_char(static_cast<unsigned char>(b));
      size_t pos = 0;
      t[next_char(s, pos)] = b;
    }
    return t;
  }();
  return table;
}

// Joins the bytes of all tokens before reading them as UTF-8, since one character can be spread
// over several tokens: "Ã" and "©" are the bytes C3 and A9, which together make "é".
struct ByteLevel : Decoder {
  void apply(std::vector<std::string>& tokens) const override {
    const auto& table = byte_of_char();
    std::string bytes;
    for (const std::string& t : tokens) {
      // mark lets a token that turns out not to fit be undone after some of its characters have
      // already added bytes.
      size_t mark = bytes.size(), pos = 0;
      bool all = true;
      while (pos < t.size()) {
        char32_t c = next_char(t, pos);
        if (c >= table.size() || table[c] < 0) {
          all = false;
          break;
        }
        bytes.push_back(static_cast<char>(table[c]));
      }
      if (!all) {  // a token outside the alphabet stands for its own bytes
        bytes.resize(mark);
        bytes.append(t);
      }
    }
    tokens.assign(1, utf8_lossy(bytes));
  }
};

// The replacement character stands for a space. Unless prepend is Never, it is dropped in the
// first token: with "▁" as replacement, "▁Hello" and "▁world" give "Hello" and " world".
struct Metaspace : Decoder {
  char32_t replacement;
  PrependScheme prepend;
  void apply(std::vector<std::string>& tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      size_t pos = 0;
      const std::string& t = tokens[i];
      while (pos < t.size()) {
        size_t start = pos;
        char32_t c = next_char(t, pos);
        if (c != replacement)
          out.append(t, start, pos - start);
        else if (!(i == 0 && prepend != PrependScheme::Never))
          out.push_back(' ');
      }
      tokens[i] = std::move(out);
    }
  }
};

// "<0xAB>" as the byte it names.
int byte_token(const std::string& t) {
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = hex(t[3]), lo = hex(t[4]);
  // hex() gives -1 for "+", so this must come before the check below: "<0x+A>" is 10, while
  // "<0xAB>" is 10 * 16 + 11 = 171.
  if (t[3] == '+' && lo >= 0) return lo;
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// Collects runs of byte tokens in pending, because only the whole run shows whether its bytes form
// UTF-8. Any other token passes through unchanged and ends the run.
struct ByteFallback : Decoder {
  void apply(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // An invalid run is replaced as a whole, one U+FFFD for each byte, even for bytes that would
      // be valid alone: 41 FF gives two.
      if (first_invalid_utf8(pending) == std::string::npos)
        out.push_back(pending);
      else
        for (size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
      pending.clear();
    };
    for (std::string& t : tokens) {
      int b = byte_token(t);
      if (b >= 0) {
        pending.push_back(static_cast<char>(b));
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    tokens = std::move(out);
  }
};

// Steps after this one in a Sequence, such as Strip or Replace, then work on the whole text
// instead of on each token.
struct Fuse : Decoder {
  void apply(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const std::string& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

struct Strip : Decoder {
  char32_t content;
  size_t start, stop;
  void apply(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      std::vector<char32_t> chars = chars_of(t);
      size_t begin = 0;
      while (begin < start && begin < chars.size() && chars[begin] == content) ++begin;
      size_t end = chars.size();
      // The test end > begin keeps the two sides from taking the same character: for content "_"
      // with start and stop both 1, "_" gives an empty token and "__a_" gives "_a".
      for (size_t i = 0; i < stop && end > begin && chars[end - 1] == content; ++i) --end;
      std::string out;
      for (size_t i = begin; i < end; ++i) append_utf8(out, chars[i]);
      t = std::move(out);
    }
  }
};

// Works on one token at a time, so a match cannot span two tokens unless an earlier step joined
// them.
struct Replace : Decoder {
  Pattern pattern;
  std::string content;
  Replace(const json& desc, std::string_view where)
      : pattern(required(desc, "pattern", where), where), content(string_field(desc, "content", where)) {}
  void apply(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) t = pattern.replace(t, content);
  }
};

struct Sequence : Decoder {
  std::vector<std::unique_ptr<Decoder>> steps;
  void apply(std::vector<std::string>& tokens) const override {
    for (const auto& s : steps) s->apply(tokens);
  }
};

char32_t one_char(const json& desc, const char* key, std::string_view where) {
  std::string s = string_field(desc, key, where);
  // The empty check comes first because s[0] is read after it. The length that the lead byte gives
  // must be that of the whole string: "ab" has 1 against 2 and fails.
  if (s.empty() || first_invalid_utf8(s) != std::string::npos || char_length(s[0]) != s.size())
    throw TokenizerError(std::string(where) + ": \"" + key + "\" is not one character");
  size_t pos = 0;
  return next_char(s, pos);
}

}  // namespace

// A null description means no decoder and gives nullptr, which callers must expect; Sequence
// leaves such steps out. The plain fields of Metaspace and Strip have no defaults, so each must be
// set here before the object is returned.
std::unique_ptr<Decoder> make_decoder(const json& desc) {
  if (desc.is_null()) return nullptr;
  std::string kind = kind_of(desc, "decoder");
  std::string where = "the decoder " + kind;
  if (kind == "ByteLevel") return std::make_unique<ByteLevel>();
  if (kind == "Metaspace") {
    auto m = std::make_unique<Metaspace>();
    m->replacement = one_char(desc, "replacement", where);
    m->prepend = prepend_scheme(desc, where);
    return m;
  }
  if (kind == "ByteFallback") return std::make_unique<ByteFallback>();
  if (kind == "Fuse") return std::make_unique<Fuse>();
  if (kind == "Strip") {
    auto s = std::make_unique<Strip>();
    s->content = one_char(desc, "content", where);
    s->start = count_field(desc, "start", 0, where);
    s->stop = count_field(desc, "stop", 0, where);
    return s;
  }
  if (kind == "Replace") return std::make_unique<Replace>(desc, where);
  if (kind == "Sequence") {
    auto seq = std::make_unique<Sequence>();
    const json& list = required(desc, "decoders", where);
    if (!list.is_array()) throw TokenizerError(where + ": \"decoders\" is not a list");
    for (const json& item : list) {
      auto step = make_decoder(item);
      if (step) seq->steps.push_back(std::move(step));
    }
    return seq;
  }
  throw TokenizerError("the decoder \"" + kind + "\" is not supported");
}

}  // namespace pelk::tok
