/*
 * Checks and repairs UTF-8, normalizes and lowercases text and classifies characters, with
 * utf8proc supplying the Unicode data. The rules for well-formed sequences sit in sequence_at:
 * first_invalid_utf8 stops where it returns a negative length, and utf8_lossy replaces that many
 * bytes by one U+FFFD. The character tests settle low code points by comparison and look up the
 * general category of the others.
 */
#include "tokenizer/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace pelk::tok {

namespace {

// Length of the well-formed sequence at `pos`, or the length of its maximal
// ill-formed subpart as a negative number.
int sequence_at(std::string_view s, size_t pos) {
  // Past the end this gives 0x100, which is above every upper bound below, so a cut-off sequence
  // fails like one with a bad continuation byte.
  auto b = [&](size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100; };
  unsigned b0 = b(pos);
  if (b0 < 0x80) return 1;
  int len;
  // These bounds hold for the second byte only; later bytes may use the whole range 80 to BF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 followed by less than A0 would be an overlong form of a character below U+0800, and ED
    // followed by more than 9F would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // The same for four bytes: F0 needs 90 or more to reach U+10000, and F4 above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  unsigned b1 = b(pos + 1);
  if (b1 < lo || b1 > hi) return -1;
  for (int k = 2; k < len; ++k) {
    unsigned bk = b(pos + k);
    // In E2 82 41 the third byte fails at k = 2, so the result is -2: E2 82 is one ill-formed part
    // and 41 is read afresh.
    if (bk < 0x80 || bk > 0xBF) return -k;
  }
  return len;
}

}  // namespace

size_t first_invalid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    int n = sequence_at(text, pos);
    if (n < 0) return pos;
    pos += n;
  }
  return std::string_view::npos;
}

size_t previous_char_start(std::string_view s, size_t end) {
  size_t pos = end;
  while (pos > 0) {
    --pos;
    if (!is_continuation_byte(s[pos])) break;
  }
  return pos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    int n = sequence_at(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += -n;
    }
  }
  return out;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases; '@' becomes 0x60 and
  // '[' becomes 0x7B, just outside it.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_mark(char32_t c) {
  if (c < 0x300) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

std::string normalize(std::string_view text, NormalForm form) {
  bool ascii = true;
  for (unsigned char b : text) ascii &= b < 0x80;
  if (ascii) return std::string(text);  // ASCII is invariant under every form
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::NFC: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::NFD: options |= UTF8PROC_DECOMPOSE; break;
    // COMPAT also replaces compatibility characters: the ligature U+FB01 becomes "fi" here but
    // survives NFC.
    case NormalForm::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed explicitly, so NUL bytes inside the text do not end it. The result is
  // allocated by utf8proc with malloc and has to be released with free.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                        static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(text);  // only on ill-formed input, which callers never pass
  std::string out(reinterpret_cast<char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

std::string to_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_char(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      out.append("i\xCC\x87");  // the one full lowercase mapping that is longer than one character
    } else {
      // One code point in, one out; the letters around it are not looked at.
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace pelk::tok

namespace pelk::tok {

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || is_alphanumeric(c);
  // Both joiners are format characters by category, so the switch below would turn them down.
  if (c == 0x200C || c == 0x200D) return true;
  // Symbols that are alphabetic all the same (Other_Alphabetic): the circled and squared letters.
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
      (c >= 0x1F170 && c <= 0x1F189))
    return true;
  // Wider than is_alphanumeric by marks and connector punctuation, but without the category No:
  // U+00B2, the superscript two, is alphanumeric and yet no word character.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

}  // namespace pelk::tok
