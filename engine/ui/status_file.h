// The --status-file protocol: the file a launcher watches, "ready" once the model is loaded,
// one failure line before that, and the one place where a command's failure reaches the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelk {

struct StatusLine;

// The status file of --status-file and the flag that the model is loaded. Process-wide; the
// path is set at most once (the first setter wins) and the flag is never cleared.
struct StatusFileCell {
  std::optional<std::string> path() const;
  // Stores the path unless one is stored already; true when this call stored it.
  bool set_path(std::string path);
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void set_ready() { ready_.store(true, std::memory_order_release); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
  std::atomic<bool> ready_{false};
};
StatusFileCell& status_file_cell();

// Reached the point of "ready": writes "ready\n" to the status file when one is set (a failed
// write is ignored) and sets the ready flag, which ends the heartbeat and the failure lines.
void report_ready(StatusFileCell& cell = status_file_cell());

// A server's state after "ready" ("stopping", then "stopped"): the word and a line feed as the
// whole status file when one is set (a failed write is ignored).
void report_server_state(std::string_view state, StatusFileCell& cell = status_file_cell());

// The one place where a command's failure reaches the user: its line and its remedy in the status
// file while one is set and the model not ready, else "pelk: {message}." and the hint lines on standard
// error. Returns the failure's exit code.
uint32_t report_failure(StatusLine& status, const UserError& error, StatusFileCell& cell = status_file_cell());

// The status file's failure: the message without trailing dots, each CR and LF a blank, on one
// line; then the remedy's lines, when it has one, so that a launcher can show what to do.
std::string status_failure_line(const UserError& error);

}  // namespace pelk
