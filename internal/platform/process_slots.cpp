#include "internal/platform/process_slots.h"

namespace platform {

ProcessSlots::Outcome ProcessSlots::Acquire(std::stop_token stop, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const auto me = line_.insert(line_.end(), 0);
  auto my_turn = [&] { return line_.begin() == me && free_ > 0; };
  const bool granted = deadline ? cv_.wait_until(lock, stop, *deadline, my_turn) : cv_.wait(lock, stop, my_turn);
  line_.erase(me);
  if (granted) --free_;
  // Whoever is next in line now may be free to go, or may have to look again.
  cv_.notify_all();
  if (granted) return Outcome::kAcquired;
  return stop.stop_requested() ? Outcome::kCanceled : Outcome::kTimedOut;
}

void ProcessSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_all();
}

ProcessSlots& ProcessSlots::Shared() {
  static ProcessSlots slots(kMaxConcurrentProcesses);
  return slots;
}

}  // namespace platform
