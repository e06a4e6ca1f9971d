#include "internal/platform/process_slots.h"

namespace platform {

ProcessSlots::ProcessSlots(SlotShares shares) : shares_(shares) {}

bool ProcessSlots::MayTake(const SlotClaim& claim) const {
  if (used_ >= shares_.total) return false;
  if (!claim.open) return true;
  auto user = user_used_.find(claim.uid);
  const std::size_t by_user = user != user_used_.end() ? user->second : 0;
  return open_used_ < shares_.open && by_user < shares_.per_user;
}

void ProcessSlots::Take(const SlotClaim& claim) {
  ++used_;
  if (!claim.open) return;
  ++open_used_;
  ++user_used_[claim.uid];
}

void ProcessSlots::GiveBack(const SlotClaim& claim) {
  --used_;
  if (!claim.open) return;
  --open_used_;
  auto user = user_used_.find(claim.uid);
  if (user != user_used_.end() && --user->second == 0) user_used_.erase(user);
}

// Serves the line in order; a waiter whose share is used up lets those behind
// it go first.
void ProcessSlots::GrantInOrder() {
  for (Waiter* w : line_) {
    if (used_ >= shares_.total) return;
    if (w->granted || !MayTake(w->claim)) continue;
    Take(w->claim);
    w->granted = true;
    w->cv.notify_one();
  }
}

ProcessSlots::Outcome ProcessSlots::Acquire(std::stop_token stop, std::optional<Clock::time_point> deadline,
                                            const SlotClaim& claim) {
  std::unique_lock lock(mu_);
  Waiter me{claim};
  const auto place = line_.insert(line_.end(), &me);
  GrantInOrder();
  auto granted = [&] { return me.granted; };
  if (deadline) {
    me.cv.wait_until(lock, stop, *deadline, granted);
  } else {
    me.cv.wait(lock, stop, granted);
  }
  line_.erase(place);
  if (me.granted && !stop.stop_requested()) return Outcome::kAcquired;
  if (me.granted) {  // granted as the stop came: pass the slot on
    GiveBack(claim);
    GrantInOrder();
  }
  return stop.stop_requested() ? Outcome::kCanceled : Outcome::kTimedOut;
}

void ProcessSlots::Release(const SlotClaim& claim) {
  std::lock_guard lock(mu_);
  GiveBack(claim);
  GrantInOrder();
}

std::size_t ProcessSlots::Waiting() {
  std::lock_guard lock(mu_);
  std::size_t waiting = 0;
  for (const Waiter* w : line_) waiting += w->granted ? 0 : 1;
  return waiting;
}

ProcessSlots& ProcessSlots::Shared() {
  static ProcessSlots slots(kProcessSlotShares);
  return slots;
}

}  // namespace platform
