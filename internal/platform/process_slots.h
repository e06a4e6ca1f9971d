// A bound on the child processes a daemon runs at once, shared out so that no
// one caller can take it all. Waiters take turns by user: each user's waiters
// stand in their own line in order of arrival, and a freed slot goes to the
// user whose turn it is, passing over those whose share is used up; a user
// served goes to the back. So one user's long line never holds up another
// user's run. A waiter whose stop token fires, or whose deadline passes,
// leaves its line at once.
//
// Shares: the daemon's own work and guarded calls (authorized changes:
// installs, updates, OS upgrades) may take any free slot; open calls (which
// any local user may make) take only the open share, each user at most the
// per-user part of it, and the calls of one member (a search) at most the
// per-member part of their user's. So a flood of open calls leaves slots for
// guarded operations and for other users, and one member's hanging tools
// leave slots for the user's other members: further calls of that member
// wait in line without holding any.
//
// Root (uid 0) has slots of its own beside these, as many as one user's open
// share, which no one else takes: its claims take them first (its open
// calls' of one member at most the per-member part of them), and its guarded
// ones any free slot after them, so no number of local users holds up the
// administrator's tools. Root's open calls run on its own slots only.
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
#include <string>

namespace platform {

struct SlotShares {
  std::size_t total;       // children at once, whoever runs them (root's own slots aside)
  std::size_t open;        // of which open calls may hold at most this many
  std::size_t per_user;    // of which one user's open calls at most this many
  std::size_t per_member;  // of which that user's open calls of one member at most this many
  std::size_t root = 0;    // root's own slots, beside `total`
};

// A member's part is half its user's: the user's other members keep the rest.
inline constexpr SlotShares kProcessSlotShares{.total = 32, .open = 24, .per_user = 8, .per_member = 4, .root = 8};
// For a daemon that serves one user (tamsel, which root never runs): that
// user's open calls may take the whole open share, which still keeps slots
// for guarded work.
inline constexpr SlotShares kOneUserSlotShares{.total = 32, .open = 24, .per_user = 24, .per_member = 12};
// Children at once of everyone but root, which has kProcessSlotShares.root more.
inline constexpr std::size_t kMaxConcurrentProcesses = kProcessSlotShares.total;

// Whom a slot is for.
struct SlotClaim {
  bool open = false;              // an open call's; else the daemon's own or a guarded call's
  std::optional<uint32_t> uid{};  // the caller's user; callers of unknown user share one part
  std::string member{};           // the member called, as base::CallContext names it
};

class ProcessSlots {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kAcquired, kCanceled, kTimedOut };

  explicit ProcessSlots(SlotShares shares);
  // `capacity` slots for anyone (no shares).
  explicit ProcessSlots(std::size_t capacity) : ProcessSlots(SlotShares{capacity, capacity, capacity, capacity}) {}
  ProcessSlots(const ProcessSlots&) = delete;
  ProcessSlots& operator=(const ProcessSlots&) = delete;

  // Waits for a slot that `claim` may take; kCanceled when `stop` fires first,
  // kTimedOut when `deadline` passes first. Only kAcquired must be followed by
  // Release with the same claim.
  Outcome Acquire(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt,
                  const SlotClaim& claim = {});
  void Release(const SlotClaim& claim = {});

  // Replaces the shares; waiters the new ones admit are served at once. A
  // daemon sets those of Shared() at start-up, before it serves.
  void SetShares(SlotShares shares);

  // How many callers wait in line for a slot (tests wait on it to set an order).
  std::size_t Waiting();
  // How many slots are held, root's own included.
  std::size_t Held();

  // The slots every child of this process shares.
  static ProcessSlots& Shared();

 private:
  using UserKey = std::optional<uint32_t>;
  // The open slots one user holds, in all and by member (none at zero).
  struct UserUse {
    std::size_t open = 0;
    std::map<std::string, std::size_t> by_member;
  };
  struct Waiter {
    explicit Waiter(const SlotClaim& c) : claim(c) {}
    SlotClaim claim;
    bool granted = false;
    std::condition_variable_any cv;
  };

  // What root holds of its own slots, and of the others (its guarded claims').
  struct RootUse {
    std::size_t own = 0;
    std::map<std::string, std::size_t> open_by_member;  // of its own, its open claims' (none at zero)
    std::size_t elsewhere = 0;
  };

  static bool IsRoot(const SlotClaim& claim) { return claim.uid == 0u; }
  bool MayTakeRootsOwn(const SlotClaim& claim) const;
  bool MayTake(const SlotClaim& claim) const;
  void Take(const SlotClaim& claim);
  void GiveBack(const SlotClaim& claim);
  bool GrantFirstOf(std::list<Waiter*>& line);
  void GrantInTurns();

  SlotShares shares_;
  std::mutex mu_;  // guards everything below
  std::size_t used_ = 0;  // of `total`
  std::size_t open_used_ = 0;
  std::map<UserKey, UserUse> user_used_;  // users holding open slots
  RootUse root_;
  // Each user's waiters in order of arrival (each lives on its waiter's
  // stack), and the users with waiters in the order of their turns.
  std::map<UserKey, std::list<Waiter*>> lines_;
  std::list<UserKey> turns_;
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
