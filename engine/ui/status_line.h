// The terminal status line on standard error, the progress display, and the interrupt handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/poison.h"

namespace pelk {

// One command's talk to the person at the terminal: permanent lines, and one transient text
// rewritten in place that is erased before the next permanent line. When standard error is not
// a terminal, transient texts are not written at all.
struct StatusLine {
  bool on = false;     // transient texts are shown
  bool shown = false;  // a transient text is on the screen now
  bool muted = false;  // nothing at all is written

  // (status_line_on(), false, false), as commands create it.
  static StatusLine make();

  void println(std::string_view text);
  void note(std::string_view text);  // "Note: {text}"
  // "pelk: {message}." then each hint line after two blanks.
  void show_error(const UserError& error);
  void show(std::string_view text);
};

// "\r\x1b[K": back to column 0 and clear to the end of the line.
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// False when standard error is not a terminal or TERM is exactly "dumb".
bool status_line_on();
// The bytes whole to standard error under one lock, unless muted; errors ignored.
void write_stderr(bool muted, std::string_view bytes);
// The text without control characters (U+0000-U+001F but tab and line feed, U+007F-U+009F).
std::string strip_controls(std::string_view text);
// The columns of the terminal behind standard error, else COLUMNS, else 80.
size_t terminal_width();

// The interrupt flags of run's replies: a reply is being generated; an interrupt or a stop
// signal asked it to stop.
extern std::atomic<bool> g_reply_running;
extern std::atomic<bool> g_stop_asked;

// SIGINT while a reply runs asks it to stop; otherwise a line feed and status 130 at once.
void on_interrupt(int);
// Puts the terminal settings back, then status 130 at once.
void on_interrupt_restore(int);
// Installs a SIGINT handler (once per command that needs it).
void install_interrupt_handler(void (*handler)(int));
// Saves the settings of standard input so that restore_terminal can put them back; false when
// standard input has none (not a terminal).
bool save_terminal_settings();
// Puts saved settings back exactly once between the handler and the normal way out.
void restore_terminal();

// The progress of one download or packing job.
struct Progress {
  using Clock = std::chrono::steady_clock;

  std::string label;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;  // the last 8 seconds, oldest first
  uint64_t total = 1;
  uint64_t done = 0;
  uint64_t last_tenth = 0;

  Progress(std::string label, uint64_t total) : label(std::move(label)), total(total) {}

  // Records `done` and shows the progress: a bar on a terminal, a line per further tenth
  // elsewhere. While `more` is true a finished count still shows the speed.
  void update(StatusLine& status, uint64_t done, bool more);
  void update_at(StatusLine& status, uint64_t done, bool more, Clock::time_point now);
};

// qwenget's printer of a Hub download on standard output, at most a line a second.
class DownloadPrinter {
 public:
  using Clock = std::chrono::steady_clock;
  DownloadPrinter() : start_(Clock::now()) {}
  void operator()(uint64_t done, uint64_t total) { print_at(done, total, Clock::now()); }
  void print_at(uint64_t done, uint64_t total, Clock::time_point now);

 private:
  struct State {
    double last_printed = 0;  // seconds since the start
    uint64_t start_count = 0;  // 0: not taken yet
  };
  Clock::time_point start_;
  PoisonLock<State> state_;
};

}  // namespace pelk
