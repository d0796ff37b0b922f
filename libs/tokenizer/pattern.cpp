/*
 * Turns a pattern description into either a literal to search for or a compiled regex, and cuts or
 * rewrites texts with it. The constructor settles which of the two is used, and regex_ being set
 * is what later calls test. spans lists matches and the gaps between them in text order, and
 * replace is built on that list, so both agree on what matched.
 */
#include "tokenizer/pattern.h"

namespace pelk::tok {

Pattern::Pattern(const json& desc, std::string_view where) {
  if (!desc.is_object() || desc.size() != 1)
    throw TokenizerError(std::string(where) + ": the pattern is not {\"String\": ...} or {\"Regex\": ...}");
  auto it = desc.begin();
  if (!it->is_string())
    throw TokenizerError(std::string(where) + ": the pattern is not {\"String\": ...} or {\"Regex\": ...}");
  std::string text = it->get<std::string>();
  if (it.key() == "String") {
    // An empty literal would match everywhere without moving the search in spans forward, so it
    // goes through the regex, whose find_all steps past empty matches.
    if (text.empty())
      regex_ = std::make_unique<Regex>("");
    else
      literal_ = text;
  } else if (it.key() == "Regex") {
    regex_ = std::make_unique<Regex>(text);
  } else {
    throw TokenizerError(std::string(where) + ": the pattern kind \"" + it.key() + "\" is not supported");
  }
}

std::vector<Span> Pattern::spans(std::string_view text) const {
  std::vector<Span> out;
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  size_t prev = 0;
  auto add = [&](size_t start, size_t end) {
    // The gap before a match is added only if it has bytes. Searching "-" in "a--b" gives 0-1
    // unmatched, 1-2 and 2-3 matched, then 3-4 unmatched from the tail check below.
    if (prev != start) out.push_back({prev, start, false});
    out.push_back({start, end, true});
    prev = end;
  };
  if (regex_) {
    for (const Match& m : regex_->find_all(text)) add(m.start, m.end);
  } else {
    size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      add(pos, pos + literal_.size());
      pos += literal_.size();
    }
  }
  if (prev != text.size()) out.push_back({prev, text.size(), false});
  return out;
}

std::string Pattern::replace(std::string_view text, std::string_view content) const {
  // A literal that does not occur needs no span list.
  if (!regex_ && text.find(literal_) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const Span& s : spans(text)) {
    if (s.is_match)
      out.append(content);
    else
      out.append(text.substr(s.start, s.end - s.start));
  }
  return out;
}

}  // namespace pelk::tok
