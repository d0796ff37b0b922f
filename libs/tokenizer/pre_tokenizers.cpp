// Pre-tokenizers: a piece of text to the smaller pieces that the model tokenizes one by one.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "tokenizer/json_fields.h"
#include "tokenizer/pattern.h"
#include "tokenizer/stages.h"
#include "tokenizer/unicode.h"

namespace pelk::tok {

namespace {

// What happens to matched spans. Splitting "a--b" on "-" gives: Removed "a", "b"; Isolated "a",
// "-", "-", "b"; MergedWithPrevious "a-", "-", "b"; MergedWithNext "a", "-", "-b"; Contiguous "a",
// "--", "b".
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_of(const json& desc, std::string_view where) {
  std::string name = string_field(desc, "behavior", where);
  if (name == "Removed") return Behavior::Removed;
  if (name == "Isolated") return Behavior::Isolated;
  if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::MergedWithNext;
  if (name == "Contiguous") return Behavior::Contiguous;
  throw TokenizerError(std::string(where) + ": the split behaviour \"" + name + "\" is not supported");
}

// Cuts `piece` at the spans, keeping or joining the matched spans as `behavior` says.
void split_piece(Piece& piece, std::vector<Span> spans, Behavior behavior, std::vector<Piece>& out) {
  // Byte offsets into the piece; a removed cut is kept in the list so that the whole-piece test
  // below is not fooled by it.
  struct Cut {
    size_t start, end;
    bool removed;
  };
  std::vector<Cut> cuts;
  cuts.reserve(spans.size());
  switch (behavior) {
    case Behavior::Isolated:
      for (const Span& s : spans) cuts.push_back({s.start, s.end, false});
      break;
    case Behavior::Removed:
      for (const Span& s : spans) cuts.push_back({s.start, s.end, s.is_match});
      break;
    case Behavior::Contiguous: {
      bool previous = false;
      for (const Span& s : spans) {
        // previous starts as false, so an unmatched first span would seem to continue a run; the
        // check for empty cuts makes it open the first one.
        if (s.is_match == previous && !cuts.empty())
          cuts.back().end = s.end;
        else
          cuts.push_back({s.start, s.end, false});
        previous = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool previous = false;
      for (const Span& s : spans) {
        // Only the first match of a run joins the text before it; a match following another match
        // starts its own cut.
        if (s.is_match && !previous && !cuts.empty())
          cuts.back().end = s.end;
        else
          cuts.push_back({s.start, s.end, false});
        previous = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool previous = false;
      // Going backwards makes cuts.back() the text that follows, so a match joins it by moving its
      // start to the left. The list is then turned round to restore text order.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous && !cuts.empty())
          cuts.back().start = it->start;
        else
          cuts.push_back({it->start, it->end, false});
        previous = it->is_match;
      }
      std::reverse(cuts.begin(), cuts.end());
      break;
    }
  }
  // If nothing was cut, the piece is moved on whole, keeping its at_origin and saving a copy. An
  // empty piece is dropped.
  if (cuts.size() == 1 && !cuts[0].removed && cuts[0].start == 0 && cuts[0].end == piece.text.size()) {
    if (!piece.text.empty()) out.push_back(std::move(piece));
    return;
  }
  for (const Cut& c : cuts) {
    // Empty cuts come from patterns that match no characters, and would otherwise become empty
    // pieces.
    if (c.removed || c.start == c.end) continue;
    // Only a cut from byte 0 of a piece at the origin is still at the origin. If the leading span
    // was removed, none of the resulting pieces is.
    out.push_back({piece.text.substr(c.start, c.end - c.start), piece.at_origin && c.start == 0});
  }
}

// Applies `one` to every piece.
template <class F>
void each_piece(std::vector<Piece>& pieces, F one) {
  // A fresh list lets the callback emit none, one or many pieces for each input while order is
  // kept. The callback may change or move from the piece it gets, as the old list is thrown away.
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (Piece& p : pieces) one(p, out);
  pieces = std::move(out);
}

// Gives the same covering list as Pattern::spans, but tests one character at a time. Each target
// character gets a span of its own: digits in "a12" give 0-1 unmatched, then 1-2 and 2-3 matched.
std::vector<Span> char_spans(std::string_view text, bool (*is_target)(char32_t)) {
  std::vector<Span> out;
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  size_t last = 0, pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_target(c)) {
      if (last < start) out.push_back({last, start, false});
      out.push_back({start, pos, true});
      last = pos;
    }
  }
  if (last < text.size()) out.push_back({last, text.size(), false});
  return out;
}

struct Split : PreTokenizer {
  Pattern pattern;
  Behavior behavior;
  bool invert;
  Split(const json& desc, std::string_view where)
      : pattern(required(desc, "pattern", where), where),
        behavior(behavior_of(desc, where)),
        invert(bool_field(desc, "invert", false, where)) {}
  void apply(std::vector<Piece>& pieces) const override {
    each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) {
      auto spans = pattern.spans(p.text);
      // Swapping the flags makes the behaviour act on the gaps instead. With the regex \d+,
      // Removed and invert, "a12b" keeps only "12".
      if (invert)
        for (Span& s : spans) s.is_match = !s.is_match;
      split_piece(p, std::move(spans), behavior, out);
    });
  }
};

// Alternatives are tried in order, so contractions come before words. A word, number or symbol run
// takes one space in front of it. The \s+(?!\S) branch gives back the last space of a run for the
// next word: "a  b" splits into "a", " " and " b".
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Splits the text into words, then rewrites every byte as a visible character from
// byte_level_char, the alphabet in which the pieces are handed on.
struct ByteLevel : PreTokenizer {
  bool add_prefix_space = true;
  std::unique_ptr<Pattern> words;  // when use_regex
  void apply(std::vector<Piece>& pieces) const override {
    each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) {
      // Done for each piece, wherever it stands, and before the split, so that the pattern sees
      // the space. An empty piece becomes a single space.
      if (add_prefix_space && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, 1, ' ');
      if (words)
        split_piece(p, words->spans(p.text), Behavior::Isolated, out);
      else if (!p.text.empty())
        out.push_back(std::move(p));
    });
    // This has to follow the split, because the pattern looks for real spaces and letters.
    // Afterwards a space is U+0120, and a letter of two UTF-8 bytes has become two characters.
    for (Piece& p : pieces) {
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      for (unsigned char b : p.text) mapped.append(byte_level_char(b));
      p.text = std::move(mapped);
    }
  }
};

// Writes spaces as the replacement character, may put one more in front, and cuts so that each
// piece begins with its replacement. With "_" and the Always scheme, "a b" becomes "_a_b" and then
// "_a", "_b".
struct Metaspace : PreTokenizer {
  std::string replacement;
  PrependScheme prepend = PrependScheme::Always;
  bool split = true;
  void apply(std::vector<Piece>& pieces) const override {
    each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) {
      std::string text;
      text.reserve(p.text.size() + replacement.size());
      // Going byte by byte is sound in UTF-8, since the space byte never occurs inside a longer
      // character.
      for (char c : p.text) {
        if (c == ' ')
          text.append(replacement);
        else
          text.push_back(c);
      }
      // Text that already starts with the replacement, perhaps from a leading space, gets no
      // second one. An empty piece does not start with it, so it can become a lone replacement.
      bool starts = text.compare(0, replacement.size(), replacement) == 0;
      if (!starts && (prepend == PrependScheme::Always || (prepend == PrependScheme::First && p.at_origin)))
        text.insert(0, replacement);
      p.text = std::move(text);
      if (!split) {
        if (!p.text.empty()) out.push_back(std::move(p));
        return;
      }
      std::vector<Span> spans;
      if (p.text.empty()) spans.push_back({0, 0, false});
      size_t last = 0, pos = 0;
      // The search moves on by the replacement's size, which ends only because single_char has
      // refused an empty one.
      while (!p.text.empty() && (pos = p.text.find(replacement, pos)) != std::string::npos) {
        if (last < pos) spans.push_back({last, pos, false});
        spans.push_back({pos, pos + replacement.size(), true});
        pos += replacement.size();
        last = pos;
      }
      if (last < p.text.size()) spans.push_back({last, p.text.size(), false});
      split_piece(p, std::move(spans), Behavior::MergedWithNext, out);
    });
  }
};

struct Digits : PreTokenizer {
  bool individual = false;
  void apply(std::vector<Piece>& pieces) const override {
    each_piece(pieces, [&](Piece& p, std::vector<Piece>& out) {
      // For "a12" this gives "a", "1", "2" when individual, and "a", "12" otherwise.
      split_piece(p, char_spans(p.text, is_numeric), individual ? Behavior::Isolated : Behavior::Contiguous, out);
    });
  }
};

struct Sequence : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> steps;
  void apply(std::vector<Piece>& pieces) const override {
    // Each step splits the pieces left by the one before, so the list order matters.
    for (const auto& s : steps) s->apply(pieces);
  }
};

std::string single_char(const json& desc, const char* key, std::string_view where) {
  std::string s = string_field(desc, key, where);
  // Validity is checked before the length, so that the first byte can be relied on to tell how
  // long the character is. Equality with the whole size then rules out a second character.
  if (s.empty() || first_invalid_utf8(s) != std::string::npos || char_length(s[0]) != s.size())
    throw TokenizerError(std::string(where) + ": \"" + key + "\" is not one character");
  return s;
}

}  // namespace

// An explicit prepend_scheme wins; add_prefix_space is read only when that is missing or null, and
// counts as true when it is missing too.
PrependScheme prepend_scheme(const json& desc, std::string_view where) {
  auto it = desc.find("prepend_scheme");
  if (it == desc.end() || it->is_null()) {
    return bool_field(desc, "add_prefix_space", true, where) ? PrependScheme::Always : PrependScheme::Never;
  }
  std::string name = it->is_string() ? it->get<std::string>() : "";
  if (name == "always") return PrependScheme::Always;
  if (name == "first") return PrependScheme::First;
  if (name == "never") return PrependScheme::Never;
  throw TokenizerError(std::string(where) + ": the prepend scheme " + it->dump() + " is not supported");
}

// Builds the step a description names, with nullptr for a JSON null. Settings are read and checked
// here, so a bad one fails at loading and not while a text is split.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const json& desc) {
  if (desc.is_null()) return nullptr;
  std::string kind = kind_of(desc, "pre-tokenizer");
  std::string where = "the pre-tokenizer " + kind;
  if (kind == "Split") return std::make_unique<Split>(desc, where);
  if (kind == "ByteLevel") {
    auto b = std::make_unique<ByteLevel>();
    b->add_prefix_space = bool_field(desc, "add_prefix_space", true, where);
    // Without the regex, words stays null and ByteLevel::apply passes its pieces on uncut.
    if (bool_field(desc, "use_regex", true, where))
      b->words = std::make_unique<Pattern>(json{{"Regex", std::string(kByteLevelPattern)}}, where);
    return b;
  }
  if (kind == "Metaspace") {
    auto m = std::make_unique<Metaspace>();
    m->replacement = single_char(desc, "replacement", where);
    m->prepend = prepend_scheme(desc, where);
    m->split = bool_field(desc, "split", true, where);
    return m;
  }
  if (kind == "Digits") {
    auto d = std::make_unique<Digits>();
    d->individual = bool_field(desc, "individual_digits", false, where);
    return d;
  }
  if (kind == "Sequence") {
    auto seq = std::make_unique<Sequence>();
    const json& list = required(desc, "pretokenizers", where);
    if (!list.is_array()) throw TokenizerError(where + ": \"pretokenizers\" is not a list");
    for (const json& item : list) {
      auto step = make_pre_tokenizer(item);
      if (step) seq->steps.push_back(std::move(step));
    }
    return seq;
  }
  throw TokenizerError("the pre-tokenizer \"" + kind + "\" is not supported");
}

const std::string& byte_level_char(unsigned char byte) {
  static const auto table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes keep their own code point, and the others take 256, 257 and so on in byte
      // order, so no two bytes share a character. The 33 bytes from 0 to 32 come first, which puts
      // the space at 256 + 32 = 288, or U+0120.
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      append_utf8(t[b], c);
    }
    return t;
  }();
  return table[byte];
}

}  // namespace pelk::tok
