/*
 * Throws fatal errors, and runs worker threads whose escaping exceptions are counted and then
 * reported by join.
 */
#include "base/threads.h"

#include <pthread.h>
#include <sched.h>

namespace pelk {

void fatal(std::string message) { throw FatalError(message); }

void set_thread_name(std::string_view name) {
  // Linux refuses a thread name longer than 15 bytes plus the terminator, so a longer one would
  // not be set at all.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

uint64_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return uint64_t(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

void ThreadGroup::spawn(std::function<void()> fn, std::string name) {
  threads_.emplace_back([this, fn = std::move(fn), name = std::move(name)] {
    if (!name.empty()) set_thread_name(name);
    if (!run_catching(fn)) panicked_.fetch_add(1);
  });
}

std::optional<std::string> ThreadGroup::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The count is not reset, so a reused group keeps reporting an earlier panic.
  if (panicked_.load() > 0) return panic_text_;
  return std::nullopt;
}

}  // namespace pelk
