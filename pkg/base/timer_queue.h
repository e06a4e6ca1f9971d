// One thread that runs callbacks at their deadlines (one-shot timers).
// Destroying the queue drops the callbacks that have not run yet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` on the queue's thread once `delay` has passed.
  void After(Clock::duration delay, std::function<void()> fn);

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;  // guards due_
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  std::jthread thread_;  // last: starts after the members it uses exist
};

}  // namespace base
