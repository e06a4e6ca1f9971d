// A clock that moves only when the test says so, and lets the test wait until
// the poller has handled everything and gone back to sleep.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "internal/adapter/poller/clock.h"

namespace poller {

class FakeClock : public Clock {
 public:
  explicit FakeClock(absl::Time wall_start) : wall_(wall_start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  absl::Time WallNow() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void SleepUntil(std::stop_token stop, std::optional<TimePoint> deadline, Wakeup& wake) override {
    {
      std::lock_guard lock(mu_);
      if (deadline && now_ >= *deadline) return;
      sleepers_.insert(&wake);
      ++sleeps_;
    }
    wake.Wait(stop, std::nullopt);
    std::lock_guard lock(mu_);
    sleepers_.erase(&wake);
  }

  // Moves both clocks forward and wakes every sleeper.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += absl::FromChrono(d);
    for (Wakeup* w : sleepers_) w->Poke();
    sleepers_.clear();
  }

  // Waits, in real time and for a minute at most, until someone sleeps on
  // the clock with nothing left to handle.
  bool AwaitSleep() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      {
        std::lock_guard lock(mu_);
        bool idle = !sleepers_.empty();
        for (Wakeup* w : sleepers_) idle = idle && !w->Pending();
        if (idle) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // How often someone went to sleep on the clock.
  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;  // guards everything below
  TimePoint now_{};
  absl::Time wall_;
  std::set<Wakeup*> sleepers_;
  int sleeps_ = 0;
};

}  // namespace poller
