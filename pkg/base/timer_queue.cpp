/*
 * Runs one-shot callbacks on one thread, taking them from a multimap ordered by deadline. After
 * inserts under mu_ and wakes Loop, which sleeps until the first deadline or a nearer one and then
 * looks at the map afresh.
 */
#include "pkg/base/timer_queue.h"

namespace base {

TimerQueue::TimerQueue() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

TimerQueue::~TimerQueue() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void TimerQueue::After(Clock::duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(Clock::now() + delay, std::move(fn));
  }
  cv_.notify_all();
}

void TimerQueue::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // With the first deadline at 60 ms, a new entry due at 20 ms ends this wait early.
      cv_.wait_until(lock, stop, next, [this, next] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();  // callbacks run without the lock
    // The callback may call After, which takes mu_ itself.
    fn();
    lock.lock();
  }
}

}  // namespace base
