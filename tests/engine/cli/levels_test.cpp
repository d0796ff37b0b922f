// The level vocabulary: MODEL[:LEVEL] with --lossy, pre-packed names, reconciliation with a save.
#include <gtest/gtest.h>

#include "cli/levels.h"

namespace pelk {
namespace {

// The layout is empty both for a name without a level and for the lossless level zuzuviv, so the
// two cannot be told apart from the result.
struct ParseCase {
  const char* text;
  bool lossy;
  const char* model;       // null: refused
  LevelLayout layout;
  const char* message;     // of the refusal
};

// A level is read after the last colon, whatever its case: a:b:kestrel gives the model a:b. A tail
// such as :2b, or an empty one, stays part of the name, while :fast is refused. A level written
// out wins over the one in a pre-packed name, so pelk/Qwen3-8B-swift:kestrel gives i6.
TEST(ParseModelLevel, Table) {
  const ParseCase cases[] = {
      {"Qwen/Qwen3-8B", false, "Qwen/Qwen3-8B", std::nullopt, nullptr},
      {"Qwen/Qwen3-8B", true, "Qwen/Qwen3-8B", Layout::i6, nullptr},
      {"Qwen/Qwen3-8B:SWIFT", false, "Qwen/Qwen3-8B", Layout::i5, nullptr},
      {"a:b:kestrel", false, "a:b", Layout::i6, nullptr},
      {"Qwen/Qwen3-8B:", false, "Qwen/Qwen3-8B:", std::nullopt, nullptr},
      {"m:2b", false, "m:2b", std::nullopt, nullptr},
      {"Qwen/Qwen3-8B:zuzuviv", false, "Qwen/Qwen3-8B", std::nullopt, nullptr},
      {"x/nemotron:zurezuzizud", false, "x/nemotron", Layout::hb, nullptr},
      {"Qwen/Qwen3-8B:fast", false, nullptr, std::nullopt, ":fast is not a level"},
      {"Qwen/Qwen3-8B:Wren", false, nullptr, std::nullopt, ":wren is not built yet"},
      {"google/gemma-4-31B-it:wren", false, "google/gemma-4-31B-it", Layout::i4, nullptr},
      {"org/Model-QAT-4b:wren", false, "org/Model-QAT-4b", Layout::i4, nullptr},
      {"Qwen/Qwen3-8B:zuzuviv", true, nullptr, std::nullopt, "--lossy is :kestrel, not :zuzuviv"},
      {"Qwen/Qwen3-8B:kestrel", true, "Qwen/Qwen3-8B", Layout::i6, nullptr},
      {"pelk/Qwen3-8B-swift", false, "pelk/Qwen3-8B-swift", Layout::i5, nullptr},
      {"pelk/a/b-swift", false, "pelk/a/b-swift", std::nullopt, nullptr},
      {"pelk/Qwen3-8B-swift:kestrel", false, "pelk/Qwen3-8B-swift", Layout::i6, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_model_level(c.text, c.lossy);
    if (c.model == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().code, 1u);
      // The hint depends on the kind of refusal: a clash with --lossy asks for one of the two, and
      // a level that cannot be had lists those that can.
      if (std::string_view(c.message).substr(0, 7) != "--lossy")
        EXPECT_EQ(r.error().hint, "The levels available now: zuzuviv, kestrel, swift, zurezuzizud");
      else
        EXPECT_EQ(r.error().hint, "Give one or the other");
      // A refused result holds no pair, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->first, c.model);
    EXPECT_EQ(r->second, c.layout);
  }
}

TEST(PrepackedNames, RenamingTableAndLevelNames) {
  // The listed Gemma names swap their endings, the base model gaining -base and the -it model
  // losing its suffix. Other names keep the part after the organisation. Matching is by exact
  // case, so GEMMA-4-31B takes the general rule.
  const std::pair<const char*, const char*> cases[] = {
      {"google/gemma-4-31B", "pelk/gemma-4-31B-base-kestrel"},
      {"google/gemma-4-31B-it", "pelk/gemma-4-31B-kestrel"},
      {"nvidia/NVIDIA-Nemotron-3-Super-120B-A12B-BF16", "pelk/nemotron-3-kestrel"},
      {"Qwen/Qwen3.5-9B", "pelk/Qwen3.5-9B-kestrel"},
      {"google/GEMMA-4-31B", "pelk/GEMMA-4-31B-kestrel"},
  };
  for (const auto& [model, repo] : cases) EXPECT_EQ(prepacked_repo_name(model, "kestrel"), repo) << model;
  EXPECT_EQ(level_of_prepacked_name("pelk/nemotron-3-zurezuzizud"), LevelLayout(Layout::hb));
  // Both the pelk/ prefix and a lower-case level are needed here, unlike the level after a colon,
  // where SWIFT is accepted.
  EXPECT_EQ(level_of_prepacked_name("other/Qwen3-8B-swift"), std::nullopt);
  EXPECT_EQ(level_of_prepacked_name("pelk/Qwen3-8B-Swift"), std::nullopt);
  // The order counts, as vectors are compared element by element. The name wren is left out
  // although level_name knows it.
  EXPECT_EQ(public_level_names(), (std::vector<std::string>{"zuzuviv", "kestrel", "swift", "zurezuzizud"}));
  EXPECT_EQ(level_name(Layout::mma), "zuzuviv");
  EXPECT_EQ(level_name(Layout::i4x), "wren");
  // A layout without a level falls back to a layout name, and mma_fp8 shares the name mma.
  EXPECT_EQ(level_name(Layout::c3r), "c3r");
  EXPECT_EQ(level_name(Layout::mma_fp8), "mma");
  // Neither capitals nor a trailing slash hide the QAT mark.
  EXPECT_TRUE(is_qat_name("org/x-QAT/"));
  EXPECT_FALSE(is_qat_name("google/gemma-4-31b-it"));
}

// A save decides the layout and the request must name the same level. Layouts i4 and i4x are both
// wren, so asking for i4 on an i4x save passes and gives i4x. With one side empty, the other is
// taken.
TEST(ReconcileLevel, Table) {
  struct Case {
    LevelLayout save, asked, result;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, Layout::i5, Layout::i5, nullptr},
      {Layout::i5, std::nullopt, Layout::i5, nullptr},
      {Layout::i4x, Layout::i4, Layout::i4x, nullptr},
      {Layout::i5, Layout::i6, std::nullopt, "m is packed at the swift level, not :kestrel"},
      {Layout::mma, Layout::i5, std::nullopt, "m is packed at the zuzuviv level, not :swift"},
  };
  for (const Case& c : cases) {
    auto r = reconcile_level("m", c.save, c.asked);
    // A null message marks a case that must succeed, and then result is what gets compared.
    if (c.message) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().hint, "Run it as it is: pelk run m");
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.result);
    }
  }
}

}  // namespace
}  // namespace pelk
