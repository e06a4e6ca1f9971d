// Internal: who of the callers of exported methods runs next, on a fixed
// number of threads.
//
// Every call belongs to its caller (connection and unique bus name). Calls
// wait in their caller's queue; the callers take turns, and a caller runs only
// while its user (uid, asked of the bus once per caller) holds fewer than its
// share of the lane's threads. Two lanes: quick calls (answered from memory)
// have threads of their own, so they answer during a flood of slow calls.
//
// What waits is bounded when it arrives: a caller may have so many calls
// queued, and a user's account takes calls while the calls queued for it hold
// fewer than so many bytes (so it holds at most that bound and one call); a
// call past either bound is refused at once. Both depend only on who sent the
// call, so the loop refuses it from its header (Refuses), before reading its
// arguments. Callers whose user is not known yet share one account; once it
// is, their queued calls move to their user's, and those that do not fit
// there are refused then.
//
// When a caller leaves the bus (Depart), its queued open calls are dropped
// without running and the stop token of its running calls fires (which only
// open calls heed); its queued guarded calls still run once its user is
// known. The context of each call (base/call_context.h) is current while it
// runs.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/call_context.h"
#include "pkg/base/worker_pool.h"

namespace bus::internal {

enum class Lane { kQuick = 0, kSlow = 1 };
inline constexpr std::size_t kLanes = 2;

struct CallerKey {
  const void* conn = nullptr;  // the serving connection
  std::string name;            // the caller's unique name
  auto operator<=>(const CallerKey&) const = default;
};

struct LaneLimits {
  std::size_t threads;   // calls running at once
  std::size_t per_user;  // of which one user's at most
};

struct QueueLimits {
  std::size_t calls_per_caller;  // queued calls of one caller, both lanes
  std::size_t bytes_per_user;    // a user's account takes calls while it holds fewer bytes than this
};

struct SchedulerLimits {
  LaneLimits quick;
  LaneLimits slow;
  std::chrono::milliseconds open_tool_time_limit;  // given to open calls' contexts
  QueueLimits queue;
};

// What became of a submitted call.
enum class Submitted {
  kQueued,     // it waits its turn
  kNewCaller,  // likewise, from a new caller: its user must be told (SetUser) before any of its calls runs
  kDeparted,   // dropped: the caller has left the bus
  kRefused,    // dropped: the caller or its user has too much queued
};

class CallScheduler {
 public:
  using Job = std::function<void()>;

  explicit CallScheduler(const SchedulerLimits& limits);
  ~CallScheduler();
  CallScheduler(const CallScheduler&) = delete;
  CallScheduler& operator=(const CallScheduler&) = delete;

  // Whether a call of `caller` would be refused (too much queued) or dropped
  // (the caller has left), whatever its size: the loop answers it from its
  // header then, before its arguments are read.
  bool Refuses(const CallerKey& caller) const;
  // Queues a call that holds `bytes` of memory while it waits. `refuse`
  // answers it when it is refused after it was queued (see SetUser); neither
  // runs when Submit refuses it.
  Submitted Submit(const CallerKey& caller, Lane lane, base::CallAccess access, std::size_t bytes, Job job,
                   Job refuse = {});
  // The caller's user; nullopt when the bus could not tell (such callers share one part).
  void SetUser(const CallerKey& caller, std::optional<uint32_t> uid);
  // The caller left the bus: drop its queued open calls (and its guarded
  // ones while its user is unknown), stop its running ones.
  void Depart(const CallerKey& caller);
  // Every caller of `conn` departs (the connection closes).
  void DepartAll(const void* conn);
  // Each user may hold every thread of both lanes (a daemon that serves one
  // user); callers still take turns.
  void LetOneUserUseAllThreads();

  // Calls running and queued in all lanes (for tests and figures).
  std::size_t Running() const;
  std::size_t Queued() const;

  // The scheduler of every exported method in the process.
  static CallScheduler& Shared();

 private:
  struct Pending {
    base::CallAccess access;
    std::size_t bytes;
    Job job;
    Job refuse;
  };
  struct Caller {
    bool user_known = false;
    std::optional<uint32_t> uid;
    std::stop_source stop;
    std::deque<Pending> queued[kLanes];
    std::size_t queued_calls = 0;  // in both lanes
    std::size_t running = 0;
    bool departed = false;
  };
  using UserKey = std::pair<const void*, std::optional<uint32_t>>;
  struct LaneState {
    LaneLimits limits;
    std::unique_ptr<base::WorkerPool> pool;
    std::size_t running = 0;
    std::map<UserKey, std::size_t> user_running;  // none at zero
    std::deque<CallerKey> turns;                  // callers with queued calls, in turn order
  };

  // A queued call leaves its caller's queue (to run or to be dropped).
  void Unqueue(const CallerKey& key, Caller& c, const Pending& p);
  // Whether the account takes another call: it holds fewer bytes than the bound.
  bool Fits(const UserKey& account) const;
  // The caller's queued calls move to the account of its user, now known;
  // those that do not fit are removed into `refused`.
  void MoveToUser(const CallerKey& key, Caller& c, std::optional<uint32_t> uid, std::vector<Pending>& refused);
  // Picks the calls that may start now; the caller runs them after unlocking.
  void Dispatch(Lane lane, std::vector<Job>& starts);
  void StartAll(Lane lane, std::vector<Job>& starts);
  void Finished(Lane lane, const CallerKey& key, const UserKey& user);
  // Drops the caller's queued calls into `dropped` but, with `keep_guarded`,
  // the guarded ones of a known user; stops its running ones.
  void DepartLocked(std::map<CallerKey, Caller>::iterator it, std::vector<Pending>& dropped, bool keep_guarded);
  // Forgets a departed caller once nothing of it runs or waits.
  void EraseIfDone(std::map<CallerKey, Caller>::iterator it);

  const std::chrono::milliseconds open_tool_time_limit_;
  const QueueLimits queue_limits_;
  mutable std::mutex mu_;  // guards callers_, queued_bytes_ and every lane's limits, counts and turns
  std::map<CallerKey, Caller> callers_;
  std::map<UserKey, std::size_t> queued_bytes_;  // none at zero
  LaneState lanes_[kLanes];
};

}  // namespace bus::internal
