// The status file's heartbeat: while the engine starts up, its modification time says it is
// alive. Whoever watches the file created it; the heartbeat never creates it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace pelk {

struct StatusFileCell;

// The time of the last touch, under its own lock.
struct Heartbeat {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_touch;
};

// Sets the status file's modification time to now (access time kept), at most once a whole
// second, while a status file is set and the model is not yet loaded. Never fails.
void touch_marker();
void touch_marker(StatusFileCell& cell, Heartbeat& beat, std::chrono::steady_clock::time_point now);

}  // namespace pelk
