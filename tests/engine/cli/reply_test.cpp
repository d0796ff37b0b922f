// Generation defaults from generation_config.json, the end of a reply's split, and the printer of
// one prompt's answer and thinking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/reply.h"
#include "tests/engine/ui/capture.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// Each row becomes a config file in an empty directory and is read back. The rows pin these rules:
// "do_sample": false leaves the temperature at 1 even when the file gives 0.6, a quoted number
// counts as absent, and the first of two duplicate keys wins. For top_k, 20.7 is cut to 20, -5
// becomes 0 and 1e30 saturates at UINT64_MAX.
TEST(GenerationDefaults, Table) {
  struct Case {
    const char* file;  // null: no file
    float temperature, top_p, repetition;
    uint64_t top_k;
  };
  const Case cases[] = {
      {nullptr, 1.0f, 1.0f, 1.0f, 0},
      {R"({"do_sample": false, "temperature": 0.6})", 1.0f, 1.0f, 1.0f, 0},
      {R"({"do_sample": true, "temperature": 0.6, "top_p": 0.95, "repetition_penalty": 1.1})", 0.6f, 0.95f, 1.1f, 0},
      {R"({"temperature": "0.6"})", 1.0f, 1.0f, 1.0f, 0},
      {R"({"top_k": 20.7})", 1.0f, 1.0f, 1.0f, 20},
      {R"({"top_k": -5})", 1.0f, 1.0f, 1.0f, 0},
      {R"({"top_k": 1e30})", 1.0f, 1.0f, 1.0f, UINT64_MAX},
      {R"({"temperature": 0.7, "temperature": 0.2})", 0.7f, 1.0f, 1.0f, 0},
      {"[1, 2]", 1.0f, 1.0f, 1.0f, 0},
      {"{broken", 1.0f, 1.0f, 1.0f, 0},
  };
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("pelk-gen-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    if (c.file) std::ofstream(dir / "generation_config.json") << c.file;
    SamplingDefaults d = read_generation_defaults(dir);
    EXPECT_EQ(d.temperature, c.temperature);
    EXPECT_EQ(d.top_p, c.top_p);
    EXPECT_EQ(d.repetition_penalty, c.repetition);
    EXPECT_EQ(d.top_k, c.top_k);
    // No row sets min_p, so it must stay 0 throughout.
    EXPECT_EQ(d.min_p, 0.0f);
  }
  fs::remove_all(dir);
}

TEST(ThinkSplitterFinish, WhatIsLeft) {
  ThinkSplitter thinking(true);
  std::vector<ReplyPiece> pieces = thinking.push("still thinking");
  // Pieces from every call are joined before the text is compared, so the test does not depend on
  // where the splitter cuts it.
  for (auto& p : thinking.push("\n\n")) pieces.push_back(p);
  for (auto& p : thinking.finish()) pieces.push_back(p);
  std::string thought;
  for (auto& p : pieces) {
    EXPECT_EQ(p.kind, PieceKind::kThinking);
    thought += p.text;
  }
  // The line feeds that close the reply are held back and dropped at the end.
  EXPECT_EQ(thought, "still thinking");
  EXPECT_TRUE(thinking.finish().empty());

  ThinkSplitter start(false);
  // These three characters could still grow into a tag, so push holds them back and finish must
  // hand them over as answer text.
  auto early = start.push("<th");
  EXPECT_TRUE(early.empty());
  auto undecided = start.finish();
  ASSERT_EQ(undecided.size(), 1u);
  EXPECT_EQ(undecided[0].kind, PieceKind::kAnswer);
  EXPECT_EQ(undecided[0].text, "<th");
}

TEST(PrintReplySegments, StreamsAndFlags) {
  for (bool dim : {false, true}) {
    // Fresh flags for each pass, because printing sets the two printed marks that are checked
    // below.
    ReplyPrintFlags flags;
    flags.dim_thinking = dim;
    std::string out, err;
    {
      test_support::CapturedFd capture_out(1), capture_err(2);
      EXPECT_EQ(print_reply_segments(flags, {{PieceKind::kThinking, "the end of it"}, {PieceKind::kAnswer, "Hello"}}),
                std::nullopt);
      // Read while the captures are still alive; the strings are declared outside the block to
      // outlast them.
      out = capture_out.text();
      err = capture_err.text();
    }
    EXPECT_EQ(out, "Hello");
    // Thinking goes to stderr, wrapped in the terminal's faint and reset codes only when dimmed;
    // the answer on stdout carries no codes either way.
    EXPECT_EQ(err, dim ? "\x1b[2mthe end of it\x1b[0m" : "the end of it");
    EXPECT_TRUE(flags.thinking_printed && flags.answer_printed);
  }
  ReplyPrintFlags none;
  EXPECT_EQ(print_reply_segments(none, {}), std::nullopt);
  EXPECT_FALSE(none.thinking_printed || none.answer_printed);
}

}  // namespace
}  // namespace pelk
