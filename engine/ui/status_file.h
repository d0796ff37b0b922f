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

// The states the status file goes through, in their only order: a failure line (while loading),
// "ready", "stopping", "stopped".
enum class StatusStage : uint8_t { kLoading, kReady, kStopping, kStopped };

// The status file of --status-file and the flag that the model is loaded. Process-wide; the
// path is set at most once (the first setter wins) and the flag is never cleared.
struct StatusFileCell {
  std::optional<std::string> path() const;
  // Stores the path unless one is stored already; true when this call stored it.
  bool set_path(std::string path);
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void set_ready() { ready_.store(true, std::memory_order_release); }

  // The one writer of the file: `text` becomes its whole content in one step (written under a
  // temporary name and renamed over it, so that a watcher never reads it empty or half-written),
  // unless a later stage has been written already ("ready" never follows "stopping"). False when
  // no path is set, the stage came too late, or the write failed.
  bool write_stage(StatusStage stage, std::string_view text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> path_;
  std::atomic<bool> ready_{false};
  std::mutex write_mutex_;  // held over each whole write, so that the file's states keep their order
  StatusStage written_ = StatusStage::kLoading;
};
StatusFileCell& status_file_cell();

// Reached the point of "ready": writes "ready\n" to the status file when one is set (a failed
// write is ignored) and sets the ready flag, which ends the heartbeat and the failure lines.
void report_ready(StatusFileCell& cell = status_file_cell());

// A server's state after "ready" (kStopping, then kStopped): "stopping" or "stopped" and a line
// feed as the whole status file when one is set (a failed write is ignored).
void report_server_state(StatusStage state, StatusFileCell& cell = status_file_cell());

// The one place where a command's failure reaches the user: its line and its remedy in the status
// file while one is set and the model not ready, else "pelk: {message}." and the hint lines on standard
// error. Returns the failure's exit code.
uint32_t report_failure(StatusLine& status, const UserError& error, StatusFileCell& cell = status_file_cell());

// The status file's failure: the message without trailing dots, each CR and LF a blank, on one
// line; then the remedy's lines, when it has one, so that a launcher can show what to do.
std::string status_failure_line(const UserError& error);

}  // namespace pelk
