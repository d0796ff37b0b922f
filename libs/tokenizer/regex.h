// Oniguruma patterns as the tokenizer's split and replace stages use them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk::tok {

struct Match {
  size_t start;
  size_t end;
};

// A compiled pattern (Ruby syntax, UTF-8). Searching is safe from many threads at once.
class Regex {
 public:
  // Throws TokenizerError naming the pattern when it does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every match left to right; an empty match right after the previous match is skipped.
  // Throws TokenizerError when the search gives up (its retry limit).
  std::vector<Match> find_all(std::string_view text) const;

 private:
  void* regex_;  // OnigRegex
};

// The pattern that matches `literal` exactly.
std::string escape_regex(std::string_view literal);

}  // namespace pelk::tok
