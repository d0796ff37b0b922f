/*
 * Keeps the state a launcher reads from the status file and decides where a failure is shown.
 * Stage texts go through write_stage, which copies the path, takes the write lock and refuses a
 * stage earlier than the last one written. report_ready and report_server_state ignore its result,
 * while report_failure falls back to the status line.
 */
#include "ui/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// Writes `bytes` as the whole file at `path` in place (created or truncated); false on any failure.
bool write_in_place(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int e = write_all(fd, bytes);
  // close can report a write error that came late, so its result counts too.
  bool closed = ::close(fd) == 0;
  return e == 0 && closed;
}

}  // namespace

std::optional<std::string> StatusFileCell::path() const {
  std::lock_guard<std::mutex> g(mutex_);
  return path_;
}

bool StatusFileCell::set_path(std::string path) {
  std::lock_guard<std::mutex> g(mutex_);
  if (path_) return false;
  path_ = std::move(path);
  return true;
}

StatusFileCell& status_file_cell() {
  static StatusFileCell cell;
  return cell;
}

bool StatusFileCell::write_stage(StatusStage stage, std::string_view text) {
  auto file = path();
  if (!file) return false;
  std::lock_guard<std::mutex> g(write_mutex_);
  // An equal stage passes, so a second failure line can replace the first while loading.
  if (stage < written_) return false;
  // A folder where no file can be made beside the status file still gets the state, in place.
  if (write_file_atomic(*file, text) && !write_in_place(*file, text)) return false;
  // Set after a successful write; a failed one leaves the earlier stage in force.
  written_ = stage;
  return true;
}

// The file comes before the flag: a failure reported in between is refused by the stage check and
// goes to the status line instead.
void report_ready(StatusFileCell& cell) {
  cell.write_stage(StatusStage::kReady, "ready\n");
  cell.set_ready();
}

void report_server_state(StatusStage state, StatusFileCell& cell) {
  cell.write_stage(state, state == StatusStage::kStopped ? "stopped\n" : "stopping\n");
}

// Message "No room.." with hint "Free 2 GB" gives "No room\nFree 2 GB\n"; line feeds inside the
// hint stay.
std::string status_failure_line(const UserError& error) {
  std::string_view message = error.message;
  while (!message.empty() && message.back() == '.') message.remove_suffix(1);
  std::string line(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  if (error.hint.empty()) return line;
  std::string hint = error.hint;
  for (char& c : hint) {
    if (c == '\r') c = ' ';
  }
  return line + hint + '\n';
}

uint32_t report_failure(StatusLine& status, const UserError& error, StatusFileCell& cell) {
  auto path = cell.path();
  if (!path || cell.ready() || !cell.write_stage(StatusStage::kLoading, status_failure_line(error))) {
    status.show_error(error);
    return error.code;
  }
  // The failure is in the file, so a progress line still on screen is just erased.
  if (status.shown) {
    write_stderr(status.muted, kEraseLine);
    status.shown = false;
  }
  return error.code;
}

}  // namespace pelk
