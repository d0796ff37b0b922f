#include "ui/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// Writes `bytes` as the whole file at `path` (created or truncated); false on any failure.
bool write_whole_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int e = write_all(fd, bytes);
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

void report_ready(StatusFileCell& cell) {
  if (auto path = cell.path()) write_whole_file(*path, "ready\n");
  cell.set_ready();
}

void report_server_state(std::string_view state, StatusFileCell& cell) {
  if (auto path = cell.path()) write_whole_file(*path, std::string(state) + "\n");
}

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
  if (!path || cell.ready() || !write_whole_file(*path, status_failure_line(error))) {
    status.show_error(error);
    return error.code;
  }
  if (status.shown) {
    write_stderr(status.muted, kEraseLine);
    status.shown = false;
  }
  return error.code;
}

}  // namespace pelk
