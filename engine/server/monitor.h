// The machine monitor and the live status of the offloaded-pack runner: one process-wide
// record behind one mutex, sampled about once a second, answered at /v1/pelk/status.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

inline constexpr size_t kMonitorSeries = 8;
inline constexpr size_t kMonitorHistory = 120;
inline constexpr size_t kMonitorRequests = 30;

struct MonitorState {
  std::string mode;
  std::string stats = "{}";
  std::string places = "null";
  std::deque<std::string> requests;  // newest first
  std::array<std::optional<double>, kMonitorSeries> latest{};
  std::string machine;
  std::array<std::deque<std::optional<double>>, kMonitorSeries> history;
  std::string status = "loading";
  uint64_t ctx = 0;
  double status_time = 0;
  uint64_t prompt_tokens = 0;
  uint64_t reused_tokens = 0;
  uint64_t made = 0;
  double writing_start = 0;
  double live_rate = 0;
};

// Runs `fn` on the state under its lock, creating the state first when absent.
template <class Fn>
auto with_monitor(Fn&& fn);

std::mutex& monitor_mutex();
MonitorState& monitor_state_locked();  // call with monitor_mutex() held
bool monitor_has_mode();

template <class Fn>
auto with_monitor(Fn&& fn) {
  std::lock_guard<std::mutex> lock(monitor_mutex());
  return fn(monitor_state_locked());
}

// The body of the monitor thread; never returns.
[[noreturn]] void run_monitor();
void monitor_set_idle();
void monitor_note_tokens(uint64_t n);
std::string write_live_status(std::string_view model_name);

// One sampling cycle's readers, exposed for tests.
std::optional<double> meminfo_value(std::string_view meminfo, std::string_view key);
bool counts_as_disk(std::string_view device);
double monitor_now();

}  // namespace pelk
