#include "cli/stopping.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "ui/status_file.h"

namespace pelk {

namespace {

// How long the open connections get to write the end of their replies.
constexpr auto kDrainTime = std::chrono::seconds(10);

// The handler only writes the signal's number here; the watcher thread does the rest.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int signo) {
  const unsigned char number = static_cast<unsigned char>(signo);
  int saved = errno;
  (void)!::write(g_signal_pipe[1], &number, 1);
  errno = saved;
}

// The number of the next signal, waiting at most `limit_ms` (forever when negative); 0 for none.
int next_signal(int limit_ms) {
  pollfd p{g_signal_pipe[0], POLLIN, 0};
  int ready = ::poll(&p, 1, limit_ms);
  if (ready <= 0) return 0;
  unsigned char number = 0;
  return ::read(g_signal_pipe[0], &number, 1) == 1 ? number : 0;
}

[[noreturn]] void watch(Sender<EngineMsg> engine, std::shared_ptr<std::atomic<bool>> stopping,
                        std::shared_ptr<const std::atomic<uint64_t>> connections) {
  int signo = 0;
  while (signo == 0) signo = next_signal(-1);
  report_server_state("stopping");
  stopping->store(true);
  engine.send(EngineMsg(std::in_place_index<4>, StopMsg{}));
  const auto end = std::chrono::steady_clock::now() + kDrainTime;
  while (connections && connections->load() > 0 && std::chrono::steady_clock::now() < end) {
    if (next_signal(20)) break;
  }
  report_server_state("stopped");
  ::_exit(128 + signo);
}

}  // namespace

void stop_serving_on_signals(Sender<EngineMsg> engine, std::shared_ptr<std::atomic<bool>> stopping,
                             std::shared_ptr<const std::atomic<uint64_t>> connections) {
  // Without the pipe or the thread the signals keep their default action: the process ends.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  try {
    std::thread(watch, std::move(engine), std::move(stopping), std::move(connections)).detach();
  } catch (const std::system_error&) {
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace pelk
