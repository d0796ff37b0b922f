/*
 * Checks UTF-8 validation, and counting, cutting and trimming by characters instead of bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(Utf8, Validity) {
  // The lone \xc3 is a lead byte whose continuation is missing, and \xff can never occur in UTF-8.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},           {"\xc3\xa9t\xc3\xa9", true},   {"\xf0\x9f\x98\x80", true},
      {"\xff", false},           {"\xc3", false},               {"\xc0\xaf", false},  // overlong
      {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false},  // surrogate, past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, CountsAndCutsByCharacters) {
  std::string text = "h\xc3\xa9llo \xe2\x82\xac!";  // hello with an e-acute, a euro sign
  // Eleven bytes but eight characters: the e-acute takes two bytes and the euro sign three.
  EXPECT_EQ(char_count(text), 8u);
  // Two characters are three bytes here; a cut at two bytes would split the e-acute.
  EXPECT_EQ(take_chars(text, 2), "h\xc3\xa9");
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars(text, 100), text);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("  tok \t\n"), "tok");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80tok\xc2\xa0"), "tok");  // ideographic space, no-break space
  EXPECT_EQ(trim_unicode_space("  "), "");
  // Space inside the text is kept.
  EXPECT_EQ(trim_unicode_space("a b"), "a b");
}

}  // namespace
}  // namespace pelk
