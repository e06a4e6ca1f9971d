/*
 * Passes messages from Push to Pop and PopFor through a deque under one mutex, waking consumers on
 * a new item or on closing.
 */
#include "pkg/bus/signal_queue.h"

namespace bus {

// With a capacity of 0 the size check in Push would refuse every message, so 0 becomes 1.
SignalQueue::SignalQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool SignalQueue::Push(Message m) {
  {
    std::lock_guard lock(mu_);
    // Tested before the capacity, so a push after Close is refused without adding to dropped_.
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

std::optional<Message> SignalQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
  // Emptiness decides, not closed_ or the stop request: a message still queued is delivered even
  // then.
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Message> SignalQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void SignalQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SignalQueue::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t SignalQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::uint64_t SignalQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace bus
