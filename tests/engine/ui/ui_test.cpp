/*
 * Checks, byte for byte, what the status line, the error texts and the progress displays write, by
 * running each step with a standard stream redirected to a file. The three flags of a StatusLine
 * are, in order, whether it is on, whether a transient text is shown, and whether it is muted. In
 * the expected texts "\r\x1b[K" goes back to the start of the line and erases it. The progress
 * displays get their times as offsets from a fixed start, so rates come out the same on every run
 * without waiting.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "capture.h"
#include "ui/status_line.h"

namespace pelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::CapturedFd;
using test_support::ScopedEnv;

// Standard error is a file in these tests, so the width comes from COLUMNS.
template <class F>
std::string stderr_of(const char* columns, F&& f) {
  // The variable has to be set before f runs, and text() has to come after it, because it ends the
  // capture and puts the real stream back.
  ScopedEnv env("COLUMNS", columns);
  CapturedFd err(2);
  f();
  return err.text();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StatusLine, OffWritesNoControlSequences) {
  StatusLine status{false, false, false};
  std::string out = stderr_of("80", [&] {
    status.show("loading weights");
    status.show("still loading");
    status.println("weights loaded");
    status.note("the context is 4096 tokens");
    status.show_error(UserError::with_hint("no GPU", "Check nvidia-smi", 3));
  });
  // Neither show() leaves a trace when the line is off, and the permanent lines come without an
  // erase sequence.
  EXPECT_EQ(out, "weights loaded\nNote: the context is 4096 tokens\npelk: no GPU.\n  Check nvidia-smi\n");
  EXPECT_FALSE(status.shown);
}

TEST(StatusLine, OnRewritesInPlaceAndErasesBeforeAPermanentLine) {
  StatusLine status{true, false, false};
  std::string out = stderr_of("10", [&] {
    // The last column stays free: a width of 10 leaves "A: abcdef".
    status.show("A: abcdefghijkl");  // cut to 9 characters
    status.show("B");
    status.println("C");
    status.show_error(UserError::make("failed"));
  });
  // println already took the transient text away, so the error needs no erase sequence before it.
  EXPECT_EQ(out, "\r\x1b[KA: abcdef\r\x1b[KB\r\x1b[KC\npelk: failed.\n");
}

TEST(StatusLine, CutsByCharactersNotBytes) {
  StatusLine status{true, false, false};
  std::string out = stderr_of("80", [&] { status.show(repeat("\xc3\xa9", 300)); });
  // 79 characters of two bytes each make 158 bytes; a cut after 79 bytes would split an "é".
  EXPECT_EQ(out, "\r\x1b[K" + repeat("\xc3\xa9", 79));
  // A width of 0 leaves room for no character at all, while one that is not a number falls back to
  // 80.
  EXPECT_EQ(stderr_of("0", [&] { status.show("text"); }), "\r\x1b[K");
  EXPECT_EQ(stderr_of("junk", [&] { status.show(repeat("x", 100)); }), "\r\x1b[K" + repeat("x", 79));
}

TEST(StatusLine, MutedWritesNothingButKeepsTrack) {
  StatusLine status{true, false, true};
  EXPECT_EQ(stderr_of("80", [&] { status.show("x"); }), "");
  EXPECT_TRUE(status.shown);
  EXPECT_EQ(stderr_of("80", [&] { status.println("y"); }), "");
  // The flag is cleared as if the text had been erased, though nothing was written.
  EXPECT_FALSE(status.shown);
}

TEST(StatusLine, ErrorForms) {
  // However many dots end the message, one is written. Each line of the hint is indented, an empty
  // one in the middle too, while a line feed at its end adds no further line.
  struct Case {
    UserError error;
    const char* out;
  } cases[] = {
      {UserError::make("a..."), "pelk: a.\n"},
      {UserError::make("no dot"), "pelk: no dot.\n"},
      {UserError::with_hint("m", "one\r\ntwo\n", 3), "pelk: m.\n  one\n  two\n"},
      {UserError::with_hint("m", "x\n\ny", 3), "pelk: m.\n  x\n  \n  y\n"},
  };
  for (const auto& c : cases) {
    StatusLine status{false, false, false};
    EXPECT_EQ(stderr_of("80", [&] { status.show_error(c.error); }), c.out);
  }
}

// Just the control character goes: ESC is dropped and its "[31m" stays as plain text. The controls
// U+0080 to U+009F are C2 80 to C2 9F in UTF-8, so C2 85 and C2 9F go, while C2 A0, the no-break
// space, stays.
TEST(StripControls, DropsControlsKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x1b[31mred\x07", "[31mred"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"cr\rdel\x7f", "crdel"},
      {"c1:\xc2\x85\xc2\x9f.", "c1:."},
      {"\xc3\xa9\xc2\xa0ok", "\xc3\xa9\xc2\xa0ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_controls(c.in), c.out) << c.in;
}

// One progress display with its status line and a fixed start time. Calls of at() on the same
// object build on each other, since the rate comes from earlier samples.
struct ProgressRun {
  Progress progress;
  StatusLine status;
  Progress::Clock::time_point t0 = Progress::Clock::now();
  ProgressRun(std::string label, uint64_t total, bool on) : progress(std::move(label), total), status{on, false, false} {}
  // Captured standard error of one update at t0 + ms.
  std::string at(int64_t ms, uint64_t done, bool more = false, const char* columns = "100") {
    // A full bar ends in "finishing..." when more is false and shows its rate when more is true,
    // as the cases below have it.
    return stderr_of(columns, [&] { progress.update_at(status, done, more, t0 + milliseconds(ms)); });
  }
};

TEST(Progress, TerminalLine) {
  ProgressRun run("model", 9600000000, true);
  // The first sample lies 446.4 MB back. Over 4 s that is 111.6 MB/s, shown as 112, and the 4800
  // MB still to come take 43 s.
  run.at(0, 4800000000 - 4 * 111600000);
  EXPECT_EQ(run.at(4000, 4800000000), "\r\x1b[Kmodel [########        ]  50% 4.8/9.6 GB 112 MB/s 43s left");
}

TEST(Progress, TerminalTails) {
  {
    ProgressRun run("m", 1000, true);
    // 1000 bytes round to 0 MB.
    EXPECT_EQ(run.at(0, 5000), "\r\x1b[Km [################] 100% 0/0 MB finishing...");  // capped at the total
  }
  {
    ProgressRun run("m", 900000000, true);
    run.at(0, 0, true);
    EXPECT_EQ(run.at(2000, 900000000, true), "\r\x1b[Km [################] 100% 900/900 MB 450 MB/s");
  }
  {
    // One byte below 1000000000 the unit is still MB and the total rounds up to 1000; from
    // 1000000000 on it is GB, as in the last case.
    ProgressRun run("m", 999999999, true);
    run.at(0, 0);
    // 10 s later the first sample is gone: no rate, no tail.
    EXPECT_EQ(run.at(10000, 500000000), "\r\x1b[Km [########        ]  50% 500/1000 MB");
    EXPECT_EQ(run.progress.samples.size(), 1u);
    EXPECT_EQ(run.at(10500, 100), "\r\x1b[Km [########        ]  50% 500/1000 MB");  // done never goes back
  }
  {
    ProgressRun run("m", 1000000000, true);
    // One percent of the 16 cells is 0.16, and a cell is filled only when it is whole.
    EXPECT_EQ(run.at(0, 10000000), "\r\x1b[Km [                ]   1% 0.0/1.0 GB");
  }
}

// The rate is the bytes of the last seconds over their time, in whole MB/s, GB/s included.
TEST(Progress, RateOfTheBytesAndTheTime) {
  // Percentages and rates round to the nearest whole, while cells and time left round down: 1440
  // of 2000 MB is 72% and 11.52 cells, so 11 are filled. The time left uses the unrounded rate:
  // 98.4 MB at 1.6 MB/s is 61.5 s, shown as 1m01s beside "2 MB/s".
  struct Case {
    uint64_t total, before, after;
    int64_t ms;
    const char* line;
  } cases[] = {
      {4000000000, 0, 1000000000, 1000, "[####            ]  25% 1.0/4.0 GB 1000 MB/s 3s left"},
      {16000000000, 2000000000, 12000000000, 4000, "[############    ]  75% 12.0/16.0 GB 2500 MB/s 1s left"},
      {2000000000, 100000000, 1440000000, 1500, "[###########     ]  72% 1.4/2.0 GB 893 MB/s 0s left"},
      {900000000, 0, 50000000, 500, "[                ]   6% 50/900 MB 100 MB/s 8s left"},
      {100000000, 0, 1600000, 1000, "[                ]   2% 2/100 MB 2 MB/s 1m01s left"},
      {100000000, 0, 300000, 1000, "[                ]   0% 0/100 MB 0 MB/s 5m32s left"},
      {100000000, 0, 100000, 1000, "[                ]   0% 0/100 MB"},  // not above 100 kB/s
      {100000000, 5000000, 5000000, 7000, "[                ]   5% 5/100 MB"},  // nothing new: no rate
  };
  for (const auto& c : cases) {
    ProgressRun run("p", c.total, true);
    run.at(0, c.before, true);
    EXPECT_EQ(run.at(c.ms, c.after, true), std::string("\r\x1b[Kp ") + c.line) << c.after << " in " << c.ms << " ms";
  }
}

TEST(Progress, LongLabelIsCutToFit) {
  ProgressRun run(std::string(200, 'L'), 1000, true);
  std::string out = run.at(0, 500, false, "80");
  std::string line = " [########        ]  50% 0/0 MB";
  ASSERT_EQ(out.substr(0, 4), "\r\x1b[K");
  std::string text = out.substr(4);
  EXPECT_EQ(text.size(), 79u);
  // The part after the label is never cut. It takes 31 of the 79 characters, so 47 letters and the
  // "~" that marks the cut remain for the label.
  EXPECT_EQ(text, std::string(79 - line.size() - 1, 'L') + "~" + line);
}

TEST(Progress, PlainLinesAtEachFurtherTenth) {
  ProgressRun run("Qwen3-8B", 16000000000, false);
  std::string out;
  // 5% reaches no tenth and prints nothing; 35% prints the tenth it has passed, 30%, but with the
  // true 5.6 GB; 36% is still in that tenth and prints nothing.
  for (uint64_t percent : {5, 35, 36, 100}) out += run.at(0, 160000000 * percent);
  EXPECT_EQ(out, "Qwen3-8B: 30% (5.6 GB of 16.0 GB)\nQwen3-8B: 100% (16.0 GB of 16.0 GB)\n");
  ProgressRun small("s", 999999999, false);
  EXPECT_EQ(small.at(0, 600000000), "s: 60% (600 MB of 1000 MB)\n");
}

TEST(DownloadPrinter, AtMostALineASecondAndAlwaysTheLast) {
  DownloadPrinter printer;
  auto t0 = std::chrono::steady_clock::now();
  CapturedFd out(1);
  // The first call prints; the others come 50 to 450 ms after it and are held back.
  for (int i = 0; i < 10; ++i) printer.print_at(1000000000 + i * 100000000ULL, 4000000000, t0 + milliseconds(1500 + 50 * i));
  // Only 500 ms after the printed line, but the download is complete, so it is printed all the
  // same. Its 1500 MB/s is the 3 GB gained since the first call over the 2 s since t0; the first
  // line shows 0 because nothing had been gained yet.
  printer.print_at(4000000000, 4000000000, t0 + milliseconds(2000));
  std::string text = out.text();
  EXPECT_EQ(text,
            "\r  1.0 of 4.0 GB  0 MB/s      "
            "\r  4.0 of 4.0 GB  1500 MB/s, about 0 min left      ");
}

}  // namespace
}  // namespace pelk
