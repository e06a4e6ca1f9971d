// Time as the poller sees it, replaceable in tests so that they never wait in
// real time: a monotonic clock for the interval, the wall clock for cron, and
// sleeping until a deadline or until something wakes the poller.
#pragma once

#include <absl/time/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace poller {

using TimePoint = std::chrono::steady_clock::time_point;

// What wakes a sleeping poller besides its deadline: a settings change
// (a pending reload; a second one before it is taken is dropped) or a poke
// that makes it look at the clock again.
class Wakeup {
 public:
  void PostReload();
  // Whether a reload was pending; clears it.
  bool TakeReload();
  void Poke();
  // Whether a reload or a poke is waiting to be seen.
  bool Pending();
  // Waits until a reload is pending, a poke comes, `stop` is signalled or the
  // steady clock reaches `deadline` (none: no deadline). Consumes the poke.
  void Wait(std::stop_token stop, std::optional<TimePoint> deadline);

 private:
  std::mutex mu_;  // guards reload_ and poked_
  std::condition_variable_any cv_;
  bool reload_ = false;
  bool poked_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual absl::Time WallNow() = 0;
  // Sleeps until Now() reaches `deadline` (none: no deadline), `wake` has news
  // or `stop` is signalled. May return early; the caller looks again.
  virtual void SleepUntil(std::stop_token stop, std::optional<TimePoint> deadline, Wakeup& wake) = 0;
};

// The steady clock and the system's wall clock.
Clock& RealClock();

}  // namespace poller
