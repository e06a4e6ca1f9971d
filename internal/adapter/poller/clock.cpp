/*
 * Wakes a sleeping thread through two flags under one mutex: posting a reload or poking sets a
 * flag and notifies, and Wait returns once either flag is set, the deadline passes or `stop` is
 * signalled.
 */
#include "internal/adapter/poller/clock.h"

#include <absl/time/clock.h>

#include <utility>

namespace poller {

void Wakeup::PostReload() {
  {
    std::lock_guard lock(mu_);
    reload_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::TakeReload() {
  std::lock_guard lock(mu_);
  return std::exchange(reload_, false);
}

void Wakeup::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::Pending() {
  std::lock_guard lock(mu_);
  return reload_ || poked_;
}

void Wakeup::Wait(std::stop_token stop, std::optional<TimePoint> deadline) {
  std::unique_lock lock(mu_);
  const auto news = [this] { return reload_ || poked_; };
  if (deadline) {
    cv_.wait_until(lock, stop, *deadline, news);
  } else {
    cv_.wait(lock, stop, news);
  }
  // The reload flag is left set for TakeReload, so a Wait entered before it is taken returns at
  // once.
  poked_ = false;
}

namespace {

class SystemClocks : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  absl::Time WallNow() override { return absl::Now(); }
  void SleepUntil(std::stop_token stop, std::optional<TimePoint> deadline, Wakeup& wake) override {
    wake.Wait(stop, deadline);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClocks clock;
  return clock;
}

}  // namespace poller
