// Internal: who of the callers of exported methods runs next, on a fixed
// number of threads.
//
// Every call belongs to its caller (connection and unique bus name). Calls
// wait in their caller's queue; the callers take turns, and a caller runs only
// while its user (uid, asked of the bus once per caller) holds fewer than its
// share of the lane's threads. The calls of one member (a search) of a user
// hold at most the member's part of that share: a caller's next call is the
// first in its queue whose member is below its part, so calls of the user's
// other members pass those of a member whose calls hang. Two lanes: quick
// calls (answered from memory) have threads of their own, so they answer
// during a flood of slow calls. In each lane root (uid 0) has threads of its
// own, as many as one user's share, which no other user takes: however many
// local users hold theirs, the administrator's calls start.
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
// What the loop reads is bounded too: each user has an allowance of bytes
// that refills over time, and every call read is charged to it (Charge),
// whatever becomes of the call. Once it is spent, the user's calls are
// refused from their header until it has refilled, so that however quickly
// its calls are answered (a refusal by polkit takes a moment), one user
// cannot keep the loop reading. Until its user is known a caller is charged
// on its own, and its debt passes to its user then.
//
// When a caller leaves the bus (Depart), its queued open calls are dropped
// without running and the stop token of its running calls fires (which only
// open calls heed); its queued guarded calls still run once its user is
// known. The record of a caller goes once it has left and nothing of it runs
// or waits, or once it has had no call for a while (its user known): the bus
// drops departures to a connection whose queue is full, and a caller that
// calls again is asked for anew. The context of each call
// (base/call_context.h) is current while it runs.
#pragma once

#include <atomic>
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
#include "pkg/base/timer_queue.h"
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
  std::size_t threads;     // calls of users other than root running at once
  std::size_t per_user;    // of which one user's at most
  std::size_t per_member;  // of which that user's calls of one member at most
  std::size_t root;        // root's calls running at once, on threads of its own (of one member at most per_member)
};

struct QueueLimits {
  std::size_t calls_per_caller;  // queued calls of one caller, both lanes
  std::size_t bytes_per_user;    // a user's account takes calls while it holds fewer bytes than this
};

// What reading one user's calls may cost the loop: so many bytes at once,
// refilled at a steady rate.
struct ReadAllowance {
  std::size_t burst;
  std::size_t bytes_per_second;
};

struct SchedulerLimits {
  LaneLimits quick;
  LaneLimits slow;
  std::chrono::milliseconds open_tool_time_limit;  // given to open calls' contexts
  QueueLimits queue;
  ReadAllowance reading;
  std::chrono::milliseconds forget_idle_caller;  // a caller without calls for this long is forgotten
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
  using Clock = std::chrono::steady_clock;

  // `now` tells the time for reading allowances (tests pass their own clock).
  explicit CallScheduler(const SchedulerLimits& limits, std::function<Clock::time_point()> now = Clock::now);
  ~CallScheduler();
  CallScheduler(const CallScheduler&) = delete;
  CallScheduler& operator=(const CallScheduler&) = delete;

  // Whether a call of `caller` would be refused (too much queued, or its
  // user's reading allowance spent) or dropped (the caller has left), whatever
  // its size: the loop answers it from its header then, before its arguments
  // are read.
  bool Refuses(const CallerKey& caller) const;
  // Charges `bytes` read of a call of `caller` to its user's reading
  // allowance (to the caller's own while its user is not known). True when
  // the caller had no record: its user must be asked (SetUser), as for
  // Submitted::kNewCaller.
  bool Charge(const CallerKey& caller, std::size_t bytes);
  // Queues a call of `member` (its context's name for it) that holds `bytes`
  // of memory while it waits. `refuse` answers it when it is refused after it
  // was queued (see SetUser); neither runs when Submit refuses it.
  Submitted Submit(const CallerKey& caller, Lane lane, base::CallAccess access, std::string member,
                   std::size_t bytes, Job job, Job refuse = {});
  // The caller's user; nullopt when the bus could not tell (such callers share one part).
  void SetUser(const CallerKey& caller, std::optional<uint32_t> uid);
  // The caller left the bus: drop its queued open calls (and its guarded
  // ones while its user is unknown), stop its running ones.
  void Depart(const CallerKey& caller);
  // Every caller of `conn` departs (the connection closes).
  void DepartAll(const void* conn);
  // Each user may hold every thread of both lanes (a daemon that serves one
  // user), and each member the same part of them as of a user's share;
  // callers still take turns. Root is one user like any other then, without
  // threads of its own.
  void LetOneUserUseAllThreads();
  // Replaces the reading allowance of every user (tests), from the next charge on.
  void SetReadAllowance(ReadAllowance reading);

  // Calls running and queued in all lanes, and callers on record (for tests and figures).
  std::size_t Running() const;
  std::size_t Queued() const;
  std::size_t Callers() const;

  // The scheduler of every exported method in the process.
  static CallScheduler& Shared();

 private:
  struct Pending {
    base::CallAccess access;
    std::string member;
    std::size_t bytes;
    Job job;
    Job refuse;
  };
  struct Caller {
    bool user_known = false;
    std::optional<uint32_t> uid;
    std::stop_source stop;
    std::deque<Pending> queued[kLanes];
    // How many of the queued calls are of each member, per lane (none at
    // zero): a caller whose members are all at their part is passed over
    // without a look at each of its calls.
    std::map<std::string, std::size_t> queued_members[kLanes];
    std::size_t queued_calls = 0;  // in both lanes
    std::size_t running = 0;
    bool departed = false;
    std::size_t read_unknown = 0;  // bytes read of its calls while its user was not known
    Clock::time_point last_seen{};  // when it last called or a call of it ended
  };
  using UserKey = std::pair<const void*, std::optional<uint32_t>>;
  // The calls of one user running in a lane, in all and by member (none at zero).
  struct UserRunning {
    std::size_t calls = 0;
    std::map<std::string, std::size_t> by_member;
  };
  // Threads of a lane and the calls running on them.
  struct Part {
    std::size_t threads = 0;
    std::size_t per_user = 0;
    std::size_t per_member = 0;
    std::size_t running = 0;
    std::map<UserKey, UserRunning> user_running{};  // users with running calls
  };
  struct LaneState {
    std::unique_ptr<base::WorkerPool> pool;
    Part shared;                      // every user's but root's
    Part root;                        // root's own
    std::deque<CallerKey> turns;      // callers with queued calls, in turn order, but root's
    std::deque<CallerKey> root_turns;  // root's callers with queued calls
  };
  // A user's reading allowance: `bytes` left at `at` (below zero: in debt).
  struct Allowance {
    double bytes = 0;
    Clock::time_point at{};
  };

  // A queued call leaves its caller's queue (to run or to be dropped).
  void Unqueue(const CallerKey& key, Caller& c, const Pending& p);
  // Takes a queued call out of its lane's queue (and its member's count);
  // `at` moves on to the next call.
  static Pending TakeOut(Caller& c, std::size_t lane, std::deque<Pending>::iterator& at);
  // The first of the caller's queued calls that its user's share of the
  // part's threads and its member's part of that let start; end() if none.
  static std::deque<Pending>::iterator NextToRun(const Part& part, const UserKey& user, Caller& c, Lane lane);
  // Whether calls of `uid` run on root's own threads, and the line of turns
  // of the caller's calls.
  bool OnRootsThreads(std::optional<uint32_t> uid) const { return roots_own_threads_ && uid == 0u; }
  std::deque<CallerKey>& TurnsOf(LaneState& ls, const Caller& c) const {
    return c.user_known && OnRootsThreads(c.uid) ? ls.root_turns : ls.turns;
  }
  // Whether the account takes another call: it holds fewer bytes than the bound.
  bool Fits(const UserKey& account) const;
  // The caller's queued calls move to the account of its user, now known;
  // those that do not fit are removed into `refused`.
  void MoveToUser(const CallerKey& key, Caller& c, std::optional<uint32_t> uid, std::vector<Pending>& refused);
  // Picks the calls that may start now; the caller runs them after unlocking.
  void Dispatch(Lane lane, std::vector<Job>& starts);
  // Starts the next call that `part` lets run of the first caller in `turns`
  // that has one; false when none has.
  bool StartNext(Lane lane, Part& part, std::deque<CallerKey>& turns, std::vector<Job>& starts);
  void StartAll(Lane lane, std::vector<Job>& starts);
  void Finished(Lane lane, bool root_part, const CallerKey& key, const UserKey& user, const std::string& member);
  // The user's allowance as refilled by now.
  double AllowanceLeft(const UserKey& user, Clock::time_point now) const;
  void Debit(const UserKey& user, std::size_t bytes, Clock::time_point now);
  // Forgets the records of callers without calls for a while, and allowances
  // that have refilled; runs on the timer while there are any.
  void ForgetIdle();
  void ArmForgetting();  // without the lock
  // Drops the caller's queued calls into `dropped` but, with `keep_guarded`,
  // the guarded ones of a known user; stops its running ones.
  void DepartLocked(std::map<CallerKey, Caller>::iterator it, std::vector<Pending>& dropped, bool keep_guarded);
  // Forgets a departed caller once nothing of it runs or waits.
  void EraseIfDone(std::map<CallerKey, Caller>::iterator it);

  const std::chrono::milliseconds open_tool_time_limit_;
  const QueueLimits queue_limits_;
  const std::chrono::milliseconds forget_idle_caller_;
  const std::function<Clock::time_point()> now_;
  // Guards reading_, callers_, queued_bytes_, allowances_, roots_own_threads_
  // and every lane's limits, counts and turns.
  mutable std::mutex mu_;
  ReadAllowance reading_;
  std::map<CallerKey, Caller> callers_;
  std::map<UserKey, std::size_t> queued_bytes_;  // none at zero
  std::map<UserKey, Allowance> allowances_;      // none when full
  LaneState lanes_[kLanes];
  bool roots_own_threads_ = true;  // off in a daemon that serves one user
  std::atomic<bool> forgetting_armed_ = false;  // ForgetIdle is due on the timer
  base::TimerQueue timer_;  // last: its thread ends before the members it uses go
};

}  // namespace bus::internal
