// A bound on the child processes a daemon runs at once, shared out so that no
// one caller can take it all. Callers wait for a slot in the order they
// arrived, passing over those whose share is used up; a waiter whose stop
// token fires, or whose deadline passes, leaves the line at once.
//
// Shares: the daemon's own work and guarded calls (authorized changes:
// installs, updates, OS upgrades) may take any free slot; open calls (which
// any local user may make) take only the open share, and each user at most
// the per-user part of it. So a flood of open calls leaves slots for guarded
// operations and for other users.
//
// The runner (process.h) takes one slot of Shared() for each child from
// before its start until it has been reaped, with the claim of the call the
// thread serves (base/call_context.h); the waiting happens on the caller's
// own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform {

struct SlotShares {
  std::size_t total;     // children at once, whoever runs them
  std::size_t open;      // of which open calls may hold at most this many
  std::size_t per_user;  // of which one user's open calls at most this many
};

inline constexpr SlotShares kProcessSlotShares{.total = 32, .open = 24, .per_user = 8};
inline constexpr std::size_t kMaxConcurrentProcesses = kProcessSlotShares.total;

// Whom a slot is for.
struct SlotClaim {
  bool open = false;              // an open call's; else the daemon's own or a guarded call's
  std::optional<uint32_t> uid{};  // the caller's user; callers of unknown user share one part
};

class ProcessSlots {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kAcquired, kCanceled, kTimedOut };

  explicit ProcessSlots(SlotShares shares);
  // `capacity` slots for anyone (no shares).
  explicit ProcessSlots(std::size_t capacity) : ProcessSlots(SlotShares{capacity, capacity, capacity}) {}
  ProcessSlots(const ProcessSlots&) = delete;
  ProcessSlots& operator=(const ProcessSlots&) = delete;

  // Waits for a slot that `claim` may take; kCanceled when `stop` fires first,
  // kTimedOut when `deadline` passes first. Only kAcquired must be followed by
  // Release with the same claim.
  Outcome Acquire(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt,
                  const SlotClaim& claim = {});
  void Release(const SlotClaim& claim = {});

  // How many callers wait in line for a slot (tests wait on it to set an order).
  std::size_t Waiting();

  // The slots every child of this process shares.
  static ProcessSlots& Shared();

 private:
  struct Waiter {
    SlotClaim claim;
    bool granted = false;
    std::condition_variable_any cv;
  };

  bool MayTake(const SlotClaim& claim) const;
  void Take(const SlotClaim& claim);
  void GiveBack(const SlotClaim& claim);
  void GrantInOrder();

  const SlotShares shares_;
  std::mutex mu_;  // guards everything below
  std::size_t used_ = 0;
  std::size_t open_used_ = 0;
  std::map<std::optional<uint32_t>, std::size_t> user_used_;  // open slots per user, none at zero
  std::list<Waiter*> line_;  // in order of arrival; each lives on its waiter's stack
};

// Holds one acquired slot until destroyed.
class ProcessSlot {
 public:
  ProcessSlot(ProcessSlots& slots, SlotClaim claim) : slots_(&slots), claim_(std::move(claim)) {}
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;
  ~ProcessSlot() { slots_->Release(claim_); }

 private:
  ProcessSlots* slots_;
  SlotClaim claim_;
};

}  // namespace platform
