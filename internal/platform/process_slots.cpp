/*
 * Decides under one mutex which waiting caller gets a process slot next. Acquire queues the caller
 * in its user's line and runs the granting pass, which counts the slot before waking its waiter;
 * Release and SetShares run the same pass. A slot is thus handed over already taken, and a woken
 * thread doesn't compete for it again.
 */
#include "internal/platform/process_slots.h"

namespace platform {

ProcessSlots::ProcessSlots(SlotShares shares) : shares_(shares) {}

bool ProcessSlots::MayTakeRootsOwn(const SlotClaim& claim) const {
  if (root_.own >= shares_.root) return false;
  if (!claim.open) return true;
  auto member = root_.open_by_member.find(claim.member);
  return member == root_.open_by_member.end() || member->second < shares_.per_member;
}

// Changes nothing, so a refused waiter can simply be asked about again. With shares of 32, 24, 8
// and 4, a user's fifth open call of one member is refused even if 28 slots are free.
bool ProcessSlots::MayTake(const SlotClaim& claim) const {
  if (IsRoot(claim) && shares_.root > 0) {
    if (MayTakeRootsOwn(claim)) return true;
    if (claim.open) return false;  // root's open calls keep to its own slots
  }
  // Compares with >= because SetShares may lower the total below what is already held.
  if (used_ >= shares_.total) return false;
  if (!claim.open) return true;
  static const UserUse kNone;
  auto user = user_used_.find(claim.uid);
  const UserUse& use = user != user_used_.end() ? user->second : kNone;
  auto member = use.by_member.find(claim.member);
  const std::size_t by_member = member != use.by_member.end() ? member->second : 0;
  return open_used_ < shares_.open && use.open < shares_.per_user && by_member < shares_.per_member;
}

void ProcessSlots::Take(const SlotClaim& claim) {
  if (IsRoot(claim) && shares_.root > 0) {
    if (MayTakeRootsOwn(claim)) {
      ++root_.own;
      if (claim.open) ++root_.open_by_member[claim.member];
    } else {
      // Only guarded claims get here, as MayTake refuses root's open ones once their own slots are
      // out of reach.
      ++root_.elsewhere;
      ++used_;
    }
    return;
  }
  ++used_;
  if (!claim.open) return;
  ++open_used_;
  UserUse& user = user_used_[claim.uid];
  ++user.open;
  ++user.by_member[claim.member];
}

// Root's slots are alike: a guarded claim gives back one of the others
// while root holds any, so that they are free again soonest.
void ProcessSlots::GiveBack(const SlotClaim& claim) {
  if (IsRoot(claim) && (root_.own > 0 || root_.elsewhere > 0)) {
    // With 8 own and 1 elsewhere held, a guarded release leaves 8 and 0, whichever slot it had
    // taken.
    if (!claim.open && root_.elsewhere > 0) {
      --root_.elsewhere;
      --used_;
      return;
    }
    --root_.own;
    if (!claim.open) return;
    auto member = root_.open_by_member.find(claim.member);
    if (member != root_.open_by_member.end() && --member->second == 0) root_.open_by_member.erase(member);
    return;
  }
  --used_;
  if (!claim.open) return;
  --open_used_;
  auto user = user_used_.find(claim.uid);
  if (user == user_used_.end()) return;
  auto member = user->second.by_member.find(claim.member);
  if (member != user->second.by_member.end() && --member->second == 0) user->second.by_member.erase(member);
  if (--user->second.open == 0) user_used_.erase(user);
}

// Grants a slot to the first waiter of a line whose share allows it.
bool ProcessSlots::GrantFirstOf(std::list<Waiter*>& line) {
  for (Waiter* w : line) {
    // A granted waiter stays in line until its thread wakes, so it must be skipped or it would be
    // counted twice.
    if (w->granted || !MayTake(w->claim)) continue;
    Take(w->claim);
    w->granted = true;
    w->cv.notify_one();
    return true;
  }
  return false;
}

// Serves the users in turn, one slot each; a user served goes to the back,
// one who could take none keeps its place.
void ProcessSlots::GrantInTurns() {
  bool served = true;
  while (served && (used_ < shares_.total || root_.own < shares_.root)) {
    served = false;
    for (auto user = turns_.begin(); user != turns_.end(); ++user) {
      if (!GrantFirstOf(lines_[*user])) continue;
      turns_.splice(turns_.end(), turns_, user);
      served = true;
      // The splice reordered the list, so the search restarts from the front.
      break;
    }
  }
}

ProcessSlots::Outcome ProcessSlots::Acquire(std::stop_token stop, std::optional<Clock::time_point> deadline,
                                            const SlotClaim& claim) {
  std::unique_lock lock(mu_);
  Waiter me{claim};
  std::list<Waiter*>& line = lines_[claim.uid];
  if (line.empty()) turns_.push_back(claim.uid);
  const auto place = line.insert(line.end(), &me);
  // May grant this very caller, whose wait below then returns at once.
  GrantInTurns();
  auto granted = [&] { return me.granted; };
  if (deadline) {
    me.cv.wait_until(lock, stop, *deadline, granted);
  } else {
    me.cv.wait(lock, stop, granted);
  }
  // The lock is held again here, so no granting pass can meet a pointer to the waiter after this
  // stack frame ends.
  line.erase(place);
  if (line.empty()) {
    turns_.remove(claim.uid);
    lines_.erase(claim.uid);
  }
  if (me.granted && !stop.stop_requested()) return Outcome::kAcquired;
  // The caller won't call Release without kAcquired, so an unreturned slot would stay taken for
  // good.
  if (me.granted) {  // granted as the stop came: pass the slot on
    GiveBack(claim);
    GrantInTurns();
  }
  return stop.stop_requested() ? Outcome::kCanceled : Outcome::kTimedOut;
}

void ProcessSlots::Release(const SlotClaim& claim) {
  std::lock_guard lock(mu_);
  GiveBack(claim);
  GrantInTurns();
}

void ProcessSlots::SetShares(SlotShares shares) {
  std::lock_guard lock(mu_);
  shares_ = shares;
  GrantInTurns();
}

std::size_t ProcessSlots::Waiting() {
  std::lock_guard lock(mu_);
  std::size_t waiting = 0;
  for (const auto& [user, line] : lines_) {
    for (const Waiter* w : line) waiting += w->granted ? 0 : 1;
  }
  return waiting;
}

std::size_t ProcessSlots::Held() {
  std::lock_guard lock(mu_);
  // Root's slots elsewhere are already counted in used_.
  return used_ + root_.own;
}

ProcessSlots& ProcessSlots::Shared() {
  static ProcessSlots slots(kProcessSlotShares);
  return slots;
}

}  // namespace platform
