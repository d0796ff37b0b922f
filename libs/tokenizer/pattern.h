// A pattern of tokenizer.json ({"String": ...} or {"Regex": ...}) and its uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_fields.h"
#include "tokenizer/regex.h"

namespace pelk::tok {

// A split of a text into spans that cover it, each telling whether the pattern matched it.
struct Span {
  size_t start;
  size_t end;
  bool is_match;
};

class Pattern {
 public:
  Pattern(const json& desc, std::string_view where);
  // Spans over the whole of `text`; an empty text gives one empty span that is no match.
  std::vector<Span> spans(std::string_view text) const;
  // `text` with every match replaced by `content`.
  std::string replace(std::string_view text, std::string_view content) const;

 private:
  std::string literal_;           // a non-empty String pattern, searched as it is
  std::unique_ptr<Regex> regex_;  // otherwise
};

}  // namespace pelk::tok
