// A lock that remembers that a holder ended by an exception while holding it ("poisoned"),
// so that others do not go on with data left half-changed.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace pelk {

template <class T>
class PoisonLock {
 public:
  // Holds the lock; marks it poisoned when it is dropped by an exception unwinding through it.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // The held lock, for waiting on a condition variable.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // The lock held, or nothing (and the lock released) when it is poisoned.
  std::optional<Guard> lock() {
    Guard g(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  // The lock held whatever its state, for callers that use the data as it was left.
  Guard lock_anyway() { return Guard(this); }

  bool is_poisoned() {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace pelk
