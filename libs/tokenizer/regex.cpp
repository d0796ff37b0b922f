/*
 * Wraps Oniguruma to compile a UTF-8 pattern once and list its successive matches in a text as
 * byte offsets. The library is set up before the first compilation, and the compiled pattern
 * belongs to the Regex object until its destructor frees it. Failures to compile or to search both
 * surface as TokenizerError with the library's own message. A separate helper turns literal text
 * into a pattern that matches just that text.
 */
#include "tokenizer/regex.h"

#include <oniguruma.h>

#include "tokenizer/error.h"
#include "tokenizer/unicode.h"

namespace pelk::tok {

namespace {

void init_oniguruma() {
  // The static local makes the setup run once, even if several threads build their first Regex
  // together.
  static const bool done = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    return true;
  }();
  (void)done;
}

struct RegionDeleter {
  // The 1 asks for the region itself to be freed along with its offset arrays.
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

Regex::Regex(std::string_view pattern) : regex_(nullptr) {
  init_oniguruma();
  OnigErrorInfo info{};
  OnigRegex re = nullptr;
  auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&re, begin, begin + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, rc, &info);
    throw TokenizerError("the pattern " + std::string(pattern) + " does not compile: " +
                         reinterpret_cast<char*>(text));
  }
  regex_ = re;
}

Regex::~Regex() { onig_free(static_cast<OnigRegex>(regex_)); }

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  auto base = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = base + text.size();
  size_t from = 0;
  bool have_last = false;
  size_t last_end = 0;
  // Equality is allowed so that a pattern can still match empty at the very end of the text.
  while (from <= text.size()) {
    onig_region_clear(region.get());
    // The search begins at from but is given the whole text, so lookbehind and anchors see what
    // comes before.
    int rc = onig_search(static_cast<OnigRegex>(regex_), base, end, base + from, end, region.get(),
                         ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {  // a search limit: the text cannot be split as the pattern says
      OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(text, rc);
      throw TokenizerError(std::string("the text cannot be split by the tokenizer's pattern: ") +
                           reinterpret_cast<char*>(text));
    }
    size_t s = static_cast<size_t>(region->beg[0]);
    size_t e = static_cast<size_t>(region->end[0]);
    // An empty match where the last one ended would repeat for ever, so it is skipped and the
    // search moves on one character. With a* on "ba" the result is 0-0 and 1-2; the empty match at
    // 2 is dropped, and the added 1 ends the loop.
    if (s == e && have_last && last_end == e) {
      from += from < text.size() ? char_length(static_cast<unsigned char>(text[from])) : 1;
      continue;
    }
    from = e;
    have_last = true;
    last_end = e;
    out.push_back({s, e});
  }
  return out;
}

std::string escape_regex(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        out.push_back('\\');
        out.push_back(c);
        break;
      case ' ':
        out.append("\\x20");
        break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      // Bytes of longer UTF-8 characters come through here unchanged, as none of them equals an
      // ASCII character.
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace pelk::tok
