/*
 * Draws a one-line progress display on standard error, prints messages around it, and handles
 * interrupts and saved terminal settings. Progress figures go through update_at, which builds a
 * bar for show or, with the line off, prints a plain line at new tenths. show sets `shown`, and
 * println reads it to erase the display before its own text. Both write through write_stderr,
 * whose lock keeps their bytes apart. DownloadPrinter is separate: it writes to standard output
 * under its own state lock.
 */
#include "ui/status_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/utf8.h"
#include "ui/format.h"
#include "ui/heartbeat.h"

namespace pelk {

namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// Accepts digits after an optional plus: "+120" gives 120, while "", "+" and "12a" give nothing.
std::optional<uint64_t> parse_columns(const char* text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that n * 10 + d cannot wrap around; a number too large for 64
    // bits gives nothing.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string format_real(const char* format, double a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

std::string format_real2(const char* format, double a, double b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

struct termios g_saved_settings;
std::atomic<bool> g_settings_saved{false};

}  // namespace

// While this is set, on_interrupt records a stop request in g_stop_asked instead of ending the
// process.
std::atomic<bool> g_reply_running{false};
std::atomic<bool> g_stop_asked{false};

bool status_line_on() {
  if (!::isatty(2)) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

void write_stderr(bool muted, std::string_view bytes) {
  if (muted) return;
  std::lock_guard<std::mutex> g(stderr_mutex());
  (void)write_all(2, bytes);
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_terminal_control(c)) continue;
    // Length tells the two cases apart: a genuine U+FFFD takes three bytes in UTF-8, so one byte
    // consumed means malformed input.
    if (c == 0xFFFD && pos - start == 1) {
      append_utf8(out, c);  // a malformed byte goes out as the replacement character
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Asks the terminal behind standard error, then COLUMNS, then settles for 80. COLUMNS=0 is passed
// on as 0, so callers must test for it before subtracting one.
size_t terminal_width() {
  struct winsize ws;
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char* columns = std::getenv("COLUMNS");
  if (columns && is_valid_utf8(columns)) {
    if (auto n = parse_columns(columns)) return static_cast<size_t>(*n);
  }
  return 80;
}

StatusLine StatusLine::make() { return StatusLine{status_line_on(), false, false}; }

void StatusLine::println(std::string_view text) {
  touch_marker();
  std::string bytes;
  // The erase sequence and the text leave in a single write, so no other write_stderr output lands
  // between them.
  if (shown) {
    bytes = kEraseLine;
    shown = false;
  }
  bytes += strip_controls(text);
  bytes += '\n';
  write_stderr(muted, bytes);
}

void StatusLine::note(std::string_view text) { println("Note: " + std::string(text)); }

void StatusLine::show_error(const UserError& error) {
  std::string_view message = error.message;
  while (!message.empty() && message.back() == '.') message.remove_suffix(1);
  println("pelk: " + std::string(message) + ".");
  std::string_view hint = error.hint;
  while (!hint.empty()) {
    size_t nl = hint.find('\n');
    // On the last line nl is npos, and substr then takes the whole rest.
    std::string_view line = hint.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    println("  " + std::string(line));
    if (nl == std::string_view::npos) break;
    hint.remove_prefix(nl + 1);
  }
}

void StatusLine::show(std::string_view text) {
  // Comes before the `on` test, so progress updates keep the heartbeat going even when nothing is
  // drawn.
  touch_marker();
  if (!on) return;
  size_t width = terminal_width();
  std::string bytes(kEraseLine);
  // One column stays free so that the text does not fill the row and wrap, which would leave
  // remains that erasing one line misses.
  bytes += take_chars(strip_controls(text), width == 0 ? 0 : width - 1);
  write_stderr(muted, bytes);
  shown = true;
}

// Runs in signal context, so it keeps to atomics, write and _exit and does not take the lock of
// write_stderr, which the interrupted thread may hold. 130 is 128 plus 2, the number of SIGINT.
void on_interrupt(int) {
  if (g_reply_running.load()) {
    g_stop_asked.store(true);
    return;
  }
  (void)!::write(2, "\n", 1);
  ::_exit(130);
}

void on_interrupt_restore(int) {
  restore_terminal();
  ::_exit(130);
}

void install_interrupt_handler(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // A blocked read, for one, resumes after the handler returns instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool save_terminal_settings() {
  if (::tcgetattr(0, &g_saved_settings) != 0) return false;
  // Set once the settings are filled in, so that a first save cut short by an interrupt is not
  // restored half-written.
  g_settings_saved.store(true);
  return true;
}

void restore_terminal() {
  // The exchange clears the flag, so one save is restored at most once, and a call without a save
  // does nothing.
  if (g_settings_saved.exchange(false)) ::tcsetattr(0, TCSANOW, &g_saved_settings);
}

void Progress::update(StatusLine& status, uint64_t reported, bool more) {
  update_at(status, reported, more, Clock::now());
}

void Progress::update_at(StatusLine& status, uint64_t reported, bool more, Clock::time_point now) {
  // Progress does not go backwards or past the total, whatever count is reported.
  done = std::max(done, std::min(reported, total));
  // A sample from later than now (its age cannot be told) is kept.
  std::erase_if(samples, [&](const auto& s) { return now >= s.first && now - s.first >= std::chrono::seconds(8); });
  // Added after the pruning, so front() exists; when it is this very sample, elapsed is 0 and so
  // is the rate.
  samples.emplace_back(now, done);
  const auto& oldest = samples.front();
  double elapsed = now > oldest.first ? std::chrono::duration<double>(now - oldest.first).count() : 0.0;
  // With 100 MB done 4 s ago and 500 MB now, the rate is 100 MB/s; 1 GB still to go then reads
  // "10s left".
  double rate = elapsed > 0 ? static_cast<double>(done - std::min(done, oldest.second)) / elapsed : 0.0;
  double fraction = static_cast<double>(done) / static_cast<double>(std::max<uint64_t>(total, 1));

  if (!status.on) {
    // A fraction of 0.37 gives 3 and prints "30%" once; a jump from 0.1 to 0.5 prints 50% alone.
    uint64_t tenth = static_cast<uint64_t>(10 * fraction);
    if (tenth > last_tenth) {
      last_tenth = tenth;
      status.println(label + ": " + std::to_string(tenth * 10) + "% (" + format_bytes(done) + " of " +
                     format_bytes(total) + ")");
    }
    return;
  }

  std::string tail;
  // `more` holds back "finishing..." when the caller expects further work after the total is
  // reached.
  if (done >= total && !more) {
    tail = " finishing...";
  } else if (rate > 100000) {
    tail = format_real(" %.0f MB/s", rate / 1e6);
    if (done < total) tail += " " + format_duration(static_cast<double>(total - done) / rate) + " left";
  }
  long filled = std::clamp(static_cast<long>(16 * fraction), 0L, 16L);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(16 - filled), ' ');
  std::string percent = format_real("%3.0f", fraction * 100);
  std::string sizes = total >= 1000000000ULL
                          ? format_real2("%.1f/%.1f GB", static_cast<double>(done) / 1e9, static_cast<double>(total) / 1e9)
                          : format_real2("%.0f/%.0f MB", static_cast<double>(done) / 1e6, static_cast<double>(total) / 1e6);
  std::string line = " [" + bar + "] " + percent + "% " + sizes + tail;

  size_t width = terminal_width();
  size_t usable = width == 0 ? 0 : width - 1;
  size_t line_chars = char_count(line);
  // With 79 usable columns and a line of 50, room is 29: a label of 40 characters is cut to 28
  // plus "~".
  size_t room = usable > line_chars ? usable - line_chars : 0;
  std::string shown_label = label;
  if (char_count(label) > room) shown_label = take_chars(label, room > 0 ? room - 1 : 0) + "~";
  status.show(shown_label + line);
}

void DownloadPrinter::print_at(uint64_t done, uint64_t total, Clock::time_point now) {
  double elapsed = now > start_ ? std::chrono::duration<double>(now - start_).count() : 0.0;
  auto guard = state_.lock();
  if (!guard) return;
  State& s = **guard;
  // Prints at least a second apart, except that a finished count gets through at once.
  if (done < total && elapsed - s.last_printed < 1.0) return;
  // Zero means not yet set, so a start at 0 is stored as 1. Bytes present at the first print are
  // left out of the rate.
  if (s.start_count == 0) s.start_count = done == 0 ? 1 : done;
  // From 2 GB at the start to 5 GB after 60 s is 50 MB/s; with 11 GB in total, 6 GB remain, about
  // 2 min.
  double rate = static_cast<double>(done > s.start_count ? done - s.start_count : 0) / std::max(elapsed, 0.001);
  std::string left;
  if (rate > 0) {
    double rest = done < total ? static_cast<double>(total - done) : 0.0;
    left = format_real(", about %.0f min left", rest / rate / 60);
  }
  // The carriage return rewrites the same row, and the trailing blanks cover the end of a longer
  // earlier text.
  std::string text = "\r  " + format_real2("%.1f of %.1f GB", static_cast<double>(done) / 1e9,
                                           static_cast<double>(total) / 1e9) +
                     format_real("  %.0f MB/s", rate / 1e6) + left + "      ";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without a line feed the text could sit in the stdout buffer, so it is flushed by hand.
  std::fflush(stdout);
  s.last_printed = elapsed;
}

}  // namespace pelk
