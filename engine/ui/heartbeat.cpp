#include "ui/heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ui/status_file.h"

namespace pelk {

void touch_marker(StatusFileCell& cell, Heartbeat& beat, std::chrono::steady_clock::time_point now) {
  if (cell.ready()) return;
  auto path = cell.path();
  if (!path) return;
  std::lock_guard<std::mutex> g(beat.mutex);
  if (beat.last_touch && (now < *beat.last_touch || now - *beat.last_touch < std::chrono::seconds(1))) return;
  beat.last_touch = now;
  // The watcher made the file: never create it, never cut it, change only its modification time.
  int fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_NOW;
  (void)::futimens(fd, times);
  ::close(fd);
}

void touch_marker() {
  static Heartbeat beat;
  touch_marker(status_file_cell(), beat, std::chrono::steady_clock::now());
}

}  // namespace pelk
