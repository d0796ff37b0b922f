/*
 * Pins the exact wording of error texts and of debug forms, so that a change of one character
 * fails here.
 */
#include "base/error.h"
#include "base/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace pelk {
namespace {

TEST(Text, OsErrorNamesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(path_error_text("/x/y", EACCES), "/x/y: Permission denied (os error 13)");
}

TEST(Text, DebugFormsOfOptionalTexts) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("x")), "Some(\"x\")");
  // Quote, backslash, newline and tab each come out as two characters, between added quotes.
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
}

TEST(UserErrorText, HintFollowsAfterColon) {
  EXPECT_EQ(UserError::make("the file is gone").to_text(), "the file is gone");
  // make takes no code and gives 3; with_hint is handed its code as the last argument.
  EXPECT_EQ(UserError::make("x").code, 3u);
  EXPECT_EQ(UserError::with_hint("no room", "Free some disk", 1).to_text(), "no room: Free some disk");
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

TEST(Text, PanickedTexts) {
  // Ties the text built from a name to the fixed constant, so the two cannot drift apart.
  EXPECT_EQ(panicked_text("the shards' writer"), kShardWriterPanicked);
  EXPECT_EQ(kPackingThreadPanicked, "a packing thread panicked");
}

}  // namespace
}  // namespace pelk
