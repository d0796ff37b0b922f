#include "cli/stopping.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "ui/status_file.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

using Clock = std::chrono::steady_clock;

// How long the open connections get to write the end of their replies.
constexpr auto kDrainTime = std::chrono::seconds(10);
// How long a reply asked to stop has to reach its next piece before the run ends without it.
constexpr auto kReplyStopTime = std::chrono::seconds(1);

// One more than the write end of the pipe each signal's number goes to (0: none); the handler
// writes only that, a watcher thread reading the other end does the rest.
std::atomic<int> g_signal_pipes[65];

// The signal that asked the running reply to stop; 0 for none.
std::atomic<int> g_stop_signal{0};

void on_stop_signal(int signo) {
  int saved = errno;
  int fd = signo > 0 && signo < 65 ? g_signal_pipes[signo].load() - 1 : -1;
  const unsigned char number = static_cast<unsigned char>(signo);
  if (fd >= 0) (void)!::write(fd, &number, 1);
  errno = saved;
}

// The number of the next signal on the pipe, waiting at most `limit_ms` (forever when negative);
// 0 for none.
int next_signal(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, limit_ms);
  if (ready <= 0) return 0;
  unsigned char number = 0;
  return ::read(fd, &number, 1) == 1 ? number : 0;
}

// Starts `watch` on the read end of a new pipe, then sends `signals` to that pipe. Without the
// pipe or the thread the signals keep their actions. SIGHUP ignored at start (nohup) stays so.
template <typename Watch>
void watch_signals(std::initializer_list<int> signals, Watch watch) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  try {
    std::thread([fd = fds[0], watch = std::move(watch)]() mutable { watch(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  for (int signo : signals) {
    struct sigaction old = {};
    if (signo == SIGHUP && ::sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    g_signal_pipes[signo].store(fds[1] + 1);
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
  }
}

// Ends the run with what it wrote to standard output: the stream's lock is taken first, so that
// no answer piece is half-written, and never given back. A reply cut here ends its line as a
// reply that stopped does.
[[noreturn]] void end_run(int signo, bool cut_reply = false) {
  ::flockfile(stdout);
  if (cut_reply) ::fputc_unlocked('\n', stdout);
  std::fflush(stdout);
  ::_exit(128 + signo);
}

[[noreturn]] void watch_run(int fd) {
  int signo = 0;
  while (signo == 0) signo = next_signal(fd, -1);
  if (!g_reply_running.load()) {
    (void)!::write(2, "\n", 1);
    end_run(signo);
  }
  g_stop_signal.store(signo);
  g_stop_asked.store(true);
  const auto end = Clock::now() + kReplyStopTime;
  while (g_reply_running.load() && Clock::now() < end) {
    if (next_signal(fd, 20)) break;
  }
  end_run(signo, g_reply_running.load());
}

}  // namespace

void stop_serving_on_signals(Sender<EngineMsg> engine, std::shared_ptr<std::atomic<bool>> stopping,
                             std::shared_ptr<const std::atomic<uint64_t>> connections,
                             std::initializer_list<int> signals) {
  watch_signals(signals, [engine = std::move(engine), stopping = std::move(stopping),
                          connections = std::move(connections)](int fd) mutable {
    int signo = 0;
    while (signo == 0) signo = next_signal(fd, -1);
    report_server_state(StatusStage::kStopping);
    stopping->store(true);
    engine.send(EngineMsg(std::in_place_index<4>, StopMsg{}));
    const auto end = Clock::now() + kDrainTime;
    while (connections && connections->load() > 0 && Clock::now() < end) {
      if (next_signal(fd, 20)) break;
    }
    report_server_state(StatusStage::kStopped);
    // What a terminal chat beside the server wrote is kept as well.
    end_run(signo);
  });
}

void stop_run_on_signals(std::initializer_list<int> signals) { watch_signals(signals, watch_run); }

uint32_t stopped_reply_status() {
  int signo = g_stop_signal.load();
  return 128 + static_cast<uint32_t>(signo ? signo : SIGINT);
}

}  // namespace pelk
