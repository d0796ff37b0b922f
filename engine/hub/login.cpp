/*
 * Reads a Hugging Face token from standard input, checks it with one request to the Hub and writes
 * it to the token file. The order matters: the token is saved only after the Hub has answered the
 * request, so a rejected one never replaces a working one. Failures on the way end in a reported
 * UserError, while success prints one line to standard output and returns 0.
 */
#include "hub/login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "hub/hub.h"
#include "ui/status_file.h"
#include "ui/status_line.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

std::string tokens_page() { return std::string(kPublicHub) + "/settings/tokens"; }

void write_err(std::string_view text) { write_stderr(false, text); }

UserError save_failure(int err) {
  return UserError::with_hint("cannot save the token: " + os_error_text(err), "Set HF_TOKEN=TOKEN in the environment instead",
                              1);
}

// One line from standard input; echo is off while it is typed on a terminal.
std::string read_token_line() {
  bool echo_off = false;
  if (::isatty(0)) {
    write_err("Paste a Hugging Face token (a read token from " + tokens_page() +
              "), then press Enter. It is not shown.\n");
    // The settings are saved before echo is cleared, so that both the normal path and the
    // interrupt handler have a state to go back to.
    if (save_terminal_settings()) {
      termios quiet{};
      if (::tcgetattr(0, &quiet) == 0) {
        // Only ECHO is cleared; line editing stays as it was.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (::tcsetattr(0, TCSANOW, &quiet) == 0) {
          echo_off = true;
          install_interrupt_handler(on_interrupt_restore);
        }
      }
      if (!echo_off) restore_terminal();
    }
  }
  std::string line;
  // End of input without a line gives an empty string, which run_login reports as no token.
  if (!std::getline(std::cin, line)) line.clear();
  if (echo_off) {
    restore_terminal();
    // The Enter that ended the line was not echoed either, so the cursor is still on the prompt's
    // line.
    write_err("\n");
  }
  return line;
}

}  // namespace

std::optional<UserError> save_token(const fs::path& path, std::string_view token) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return save_failure(ec.value());
  }
  // A new file of mode 0600 beside the old one, moved over it once written: the token is
  // never readable by others, and a failed write leaves the old file whole.
  fs::path temp = path;
  // Staying in the same folder keeps the rename within one file system; process 4242 writes
  // "token.tmp-4242" for "token".
  temp += ".tmp-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return save_failure(errno);
  // `e` keeps the first error: later steps are skipped once it is set, but the descriptor is
  // closed regardless.
  int e = write_all(fd, token);
  // The umask can take bits from the mode given to open (0277 would leave 0400), so it is set
  // again exactly.
  if (e == 0 && ::fchmod(fd, 0600) != 0) e = errno;
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    return save_failure(e);
  }
  return std::nullopt;
}

uint32_t run_login(StatusLine& status) {
  std::string line = read_token_line();
  std::string token(trim_unicode_space(line));
  if (token.empty())
    return report_failure(status, UserError::with_hint("no token was given", "Run pelk login again and paste one", 1));
  std::string endpoint(kPublicHub);
  // An unset, empty or non-UTF-8 value leaves the public Hub in place.
  if (const char* v = std::getenv("HF_ENDPOINT"); v && *v && is_valid_utf8(v)) endpoint = v;
  Hub hub = Hub::make(endpoint, token, hub_cache_dir(), 1048576, 1);
  auto who = hub.get_json(hub.endpoint + "/api/whoami-v2");
  if (!who) {
    if (who.error().is_status())
      return report_failure(status, UserError::with_hint("the Hub did not accept that token",
                                                         "Make a new one at " + tokens_page() + " and run pelk login again", 1));
    return report_failure(status, UserError::with_hint("cannot reach the Hugging Face Hub (" + who.error().to_text() + ")",
                                                       "Check the network connection and run this again", 1));
  }
  // Stays empty when the answer has no string "name", and the message then reads "Logged in; the
  // token is saved in ...".
  std::string name;
  if (who->is_object())
    if (const JsonValue* n = json_get(*who, "name"); n && n->is_string()) name = " as " + n->text;
  // Where the Hub client and huggingface_hub read it, wherever the cache is named to be.
  fs::path path = hub_token_read_path();
  if (auto failure = save_token(path, token)) return report_failure(status, *failure);
  std::string done = "Logged in" + name + "; the token is saved in " + path.string() + ".\n";
  std::fwrite(done.data(), 1, done.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace pelk
