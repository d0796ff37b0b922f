// Worker threads that end inside their scope, and fatal errors that end a worker, not the process.
//
// A fatal error is a failed internal check: `fatal` throws it; a worker's scope catches it (or any
// other exception) and reports the worker's end in the system's words ("a packing thread panicked").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace pelk {

struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends the running work item with a fatal error carrying `message`.
[[noreturn]] void fatal(std::string message);

// Runs fn; true when it returned, false when an exception escaped it (the exception is dropped).
template <class F>
bool run_catching(F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    return false;
  }
}

// Names the calling thread as `ps` and debuggers show it (the first 15 bytes are kept).
void set_thread_name(std::string_view name);

// The CPUs this process may run on: the calling thread's affinity set, which taskset and a
// container's cpuset narrow and new threads inherit; the machine's count when the set cannot be
// read, and 0 when neither can.
uint64_t usable_cpus();

// A group of worker threads joined before the group goes out of scope.
class ThreadGroup {
 public:
  explicit ThreadGroup(std::string_view panic_text = kScopedThreadPanicked) : panic_text_(panic_text) {}
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts fn on a new thread, named `name` when it is not empty.
  void spawn(std::function<void()> fn, std::string name = {});

  // Waits for every worker started so far. Returns the group's panic text when any worker
  // ended by an exception, else nothing. The group can be used again afterwards.
  std::optional<std::string> join();

  // Workers that ended by an exception so far.
  size_t panicked() const { return panicked_.load(); }

 private:
  std::string panic_text_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> panicked_{0};
};

// One worker thread with a result, joined before it goes out of scope. The caller may poll
// `finished` while it does other work (a progress line, say).
template <class T>
class ScopedThread {
 public:
  ScopedThread(std::string name, std::string_view panic_text, std::function<T()> fn)
      : panic_text_(panic_text) {
    thread_ = std::thread([this, name = std::move(name), fn = std::move(fn)] {
      if (!name.empty()) set_thread_name(name);
      try {
        result_.emplace(fn());
      } catch (...) {
      }
      finished_.store(true, std::memory_order_release);
    });
  }
  ~ScopedThread() {
    if (thread_.joinable()) thread_.join();
  }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Waits for the worker: its result, or the panic text when it ended by an exception.
  // Call once.
  Result<T, std::string> join() {
    if (thread_.joinable()) thread_.join();
    if (!result_) return err(panic_text_);
    return std::move(*result_);
  }

 private:
  std::string panic_text_;
  std::optional<T> result_;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: it starts after every other member is ready
};

}  // namespace pelk
