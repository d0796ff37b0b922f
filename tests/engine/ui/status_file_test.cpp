/*
 * Checks how the program tells a watching process its state through a status file: the option that
 * names the file, the words for ready, stopping and stopped, a failure's message, and the touches
 * made in between. The tests make their own StatusFileCell, which carries the path and the state
 * reached, so they share nothing with each other. A touch is made visible by first setting the
 * file's times back to 2001 and then reading its modification time. The time of a touch is passed
 * in by the caller, so no test has to sleep.
 */
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "capture.h"
#include "cli/cli.h"
#include "ui/heartbeat.h"
#include "ui/status_line.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::CapturedFd;

// A fresh directory for one test, removed with all it holds when the test's scope ends, also after
// a failed ASSERT.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelk-status-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so it needs the string's own writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be read gives its error in angle brackets. That matches none of the expected
// texts, and the failed comparison then shows the reason.
std::string contents(const std::string& path) {
  auto r = read_file(path);
  return r.ok() ? *r : "<" + r.error().text() + ">";
}

// Sets the file's times to a day in 2001, so a touch shows.
void age(const std::string& path) {
  // The access time comes first, the modification time second.
  struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// A failed stat leaves the structure zeroed. A modification time of 0 is neither above 1000000000
// nor equal to it, so both kinds of check in the tests fail then.
struct stat stat_of(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st;
}

TEST(ReadStatusFileOption, FirstValueWinsAndEmptyIsNone) {
  StatusFileCell cell;
  // An empty value and a missing one must not take the first place: "/a" still counts after both.
  read_status_file_option(parse_args({"--status-file="}).options, cell);
  read_status_file_option(parse_args({"--status-file"}).options, cell);
  EXPECT_EQ(cell.path(), std::nullopt);
  // The first value wins within one command line and across calls too, so neither "/b" nor "/c"
  // gets in.
  read_status_file_option(parse_args({"--status-file", "/a", "--status-file", "/b"}).options, cell);
  read_status_file_option(parse_args({"--status-file", "/c"}).options, cell);
  EXPECT_EQ(cell.path(), std::optional<std::string>("/a"));
}

TEST(ReportFailure, FailureCases) {
  // The message loses its trailing dots, and each CR or LF left in it becomes one blank:
  // "two\r\nlines\n..." gives "two  lines ". The remedy keeps its line feeds; in the file a CR
  // before one turns into a blank, on the terminal it is dropped.
  struct Case {
    const char* name;
    bool status_file;     // a status file is set
    bool file_dir_exists;  // its directory exists
    // Whether report_ready ran before the failure.
    bool ready;
    UserError error;
    const char* file;    // what the status file then holds ("" when untouched)
    // All that reaches standard error; "" when the status file took the message.
    const char* stderr_text;
  } cases[] = {
      {"status file takes the line and its remedy, terminal shows nothing", true, true, false,
       UserError::with_hint("the model is too big.", "Use --context 4096", 3),
       "the model is too big\nUse --context 4096\n", ""},
      {"a remedy of two lines keeps them", true, true, false,
       UserError::with_hint("no room", "Free some disk\r\nor set PELK_CACHE=/big", 1),
       "no room\nFree some disk \nor set PELK_CACHE=/big\n", ""},
      {"no status file: message with one dot, hint indented", false, true, false,
       UserError::with_hint("the model is too big.", "Use --context 4096", 3), "",
       "pelk: the model is too big.\n  Use --context 4096\n"},
      {"line feeds become blanks, one per character", true, true, false, UserError::make("two\r\nlines\n..."),
       "two  lines \n", ""},
      {"after ready the file keeps ready", true, true, true, UserError::make("late failure"), "ready\n",
       "pelk: late failure.\n"},
      {"an unwritable status file sends it to the terminal", true, false, false,
       UserError::with_hint("no room", "Free some disk\nor set PELK_CACHE=/big", 1), "",
       "pelk: no room.\n  Free some disk\n  or set PELK_CACHE=/big\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Nobody creates "gone", so writing the status file fails there.
    std::string path = c.file_dir_exists ? dir.file("status") : dir.file("gone/status");
    StatusFileCell cell;
    if (c.status_file) cell.set_path(path);
    if (c.ready) report_ready(cell);
    StatusLine status{false, false, false};
    CapturedFd err(2);
    // The return value is the error's own code, whichever way the message went.
    EXPECT_EQ(report_failure(status, c.error, cell), c.error.code);
    EXPECT_EQ(err.text(), c.stderr_text);
    // Where the cell has no path nothing is written, so there is no file to compare.
    if (c.file_dir_exists && c.status_file) {
      EXPECT_EQ(contents(path), c.file);
    }
    if (!c.file_dir_exists) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(ReportFailure, ClearsAShownTransientTextWhenTheFileTakesTheLine) {
  TempDir dir;
  StatusFileCell cell;
  cell.set_path(dir.file("status"));
  // The second flag claims that a transient text is on the terminal. The message goes to the file,
  // so the erase sequence is all that may appear on standard error.
  StatusLine status{true, true, false};
  CapturedFd err(2);
  report_failure(status, UserError::make("x"), cell);
  EXPECT_EQ(err.text(), "\r\x1b[K");
  EXPECT_FALSE(status.shown);
}

TEST(ReportReady, WritesReadyOnceAndStopsTheHeartbeat) {
  TempDir dir;
  std::string path = dir.file("status");
  StatusFileCell cell;
  cell.set_path(path);
  report_ready(cell);
  EXPECT_EQ(contents(path), "ready\n");
  EXPECT_TRUE(cell.ready());

  // After ready the file's time has to stand still as well: a touch would move it from 2001 to the
  // present.
  age(path);
  Heartbeat beat;
  touch_marker(cell, beat, std::chrono::steady_clock::now());
  EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000000000);

  StatusFileCell unset;
  report_ready(unset);  // no status file: only the flag
  EXPECT_TRUE(unset.ready());
}

TEST(ReportServerState, ReplacesReadyWhole) {
  TempDir dir;
  std::string path = dir.file("status");
  StatusFileCell cell;
  cell.set_path(path);
  report_ready(cell);
  report_server_state(StatusStage::kStopping, cell);
  EXPECT_EQ(contents(path), "stopping\n");
  // "stopped" is shorter than "stopping", so writing over the old bytes without replacing them
  // would leave a tail behind.
  report_server_state(StatusStage::kStopped, cell);
  EXPECT_EQ(contents(path), "stopped\n");
  EXPECT_FALSE(fs::exists(temporary_path(path)));
}

TEST(ReportServerState, AStateNeverFollowsALaterOne) {
  TempDir dir;
  std::string path = dir.file("status");
  StatusFileCell cell;
  cell.set_path(path);
  // A stop signal that comes while the server reports itself ready: "stopping" stays.
  report_server_state(StatusStage::kStopping, cell);
  report_ready(cell);
  EXPECT_EQ(contents(path), "stopping\n");
  // The flag is set although the word was not written: being ready and what the file says are kept
  // apart.
  EXPECT_TRUE(cell.ready());
  report_server_state(StatusStage::kStopped, cell);
  // An earlier state that arrives after a later one is dropped.
  report_server_state(StatusStage::kStopping, cell);
  EXPECT_EQ(contents(path), "stopped\n");
}

TEST(TouchMarker, AtMostOnceAWholeSecondAndOnlyTheModificationTime) {
  TempDir dir;
  std::string path = dir.file("status");
  // The result is true on an error, hence ASSERT_FALSE.
  ASSERT_FALSE(write_file_atomic(path, "watcher's"));
  StatusFileCell cell;
  cell.set_path(path);
  Heartbeat beat;
  auto t0 = std::chrono::steady_clock::now();

  age(path);
  touch_marker(cell, beat, t0);  // the first touch happens at once
  struct stat st = stat_of(path);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);  // access time left
  EXPECT_EQ(contents(path), "watcher's");    // not truncated

  age(path);
  touch_marker(cell, beat, t0 + milliseconds(500));
  EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000000000);  // 0.5 s later: skipped
  // The second counts from the touch made at t0, so 999 ms is still too early.
  touch_marker(cell, beat, t0 + milliseconds(999));
  EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000000000);
  // Had the skipped call at 999 ms counted as a touch, only 201 ms would have passed here and this
  // one would be skipped too.
  touch_marker(cell, beat, t0 + milliseconds(1200));
  EXPECT_GT(stat_of(path).st_mtim.tv_sec, 1000000000);  // 1.2 s later: touched

  age(path);
  touch_marker(cell, beat, t0);  // a clock that reads earlier than the last touch: skipped
  EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000000000);
}

TEST(TouchMarker, NeverCreatesTheFileButCountsTheTry) {
  TempDir dir;
  std::string path = dir.file("status");
  StatusFileCell cell;
  cell.set_path(path);
  Heartbeat beat;
  auto t0 = std::chrono::steady_clock::now();
  // There is no file yet, so this try fails, but it still stores its time.
  touch_marker(cell, beat, t0);
  EXPECT_FALSE(fs::exists(path));  // deleted (or never made) by the watcher: not re-created
  EXPECT_TRUE(beat.last_touch);

  // Even once the file is there, a touch 300 ms after the failed try is held back: a missing file
  // costs one try a second, not one per call.
  ASSERT_FALSE(write_file_atomic(path, ""));
  age(path);
  touch_marker(cell, beat, t0 + milliseconds(300));  // the failed try still counts as the last touch
  EXPECT_EQ(stat_of(path).st_mtim.tv_sec, 1000000000);
}

TEST(TouchMarker, WithoutAStatusFileTouchesNothing) {
  StatusFileCell cell;
  Heartbeat beat;
  touch_marker(cell, beat, std::chrono::steady_clock::now());
  // With no path there is no try to count, so the time stays unset.
  EXPECT_FALSE(beat.last_touch);
}

}  // namespace
}  // namespace pelk
