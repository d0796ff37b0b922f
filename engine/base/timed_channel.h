// The receiving end of a channel (base/channel.h) that can wait with a time limit: readers that
// must also watch a socket or send keep-alive text while nothing arrives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"

namespace pelk {

enum class RecvStatus { kValue, kTimeout, kClosed };

template <class T>
class TimedReceiver {
 public:
  explicit TimedReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  TimedReceiver(TimedReceiver&& o) noexcept = default;
  TimedReceiver(const TimedReceiver&) = delete;
  TimedReceiver& operator=(const TimedReceiver&) = delete;
  ~TimedReceiver() { close(); }

  // Waits at most `limit` for the next value. kClosed once every sender is gone and the queue
  // is empty; kTimeout when the limit passed with senders still alive.
  template <class Rep, class Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> limit, std::optional<T>& out) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    bool ready = state_->ready.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return RecvStatus::kValue;
    }
    return ready ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }

  // Drops the receiving end: later sends fail and queued values are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, TimedReceiver<T>> make_timed_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), TimedReceiver<T>(state)};
}

}  // namespace pelk
