#include "pkg/bus/call_scheduler.h"

#include "pkg/bus/connection.h"

namespace bus::internal {

namespace {

std::size_t Index(Lane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

CallScheduler::CallScheduler(const SchedulerLimits& limits)
    : open_tool_time_limit_(limits.open_tool_time_limit), queue_limits_(limits.queue) {
  lanes_[Index(Lane::kQuick)].limits = limits.quick;
  lanes_[Index(Lane::kQuick)].pool = std::make_unique<base::WorkerPool>("quick calls", limits.quick.threads);
  lanes_[Index(Lane::kSlow)].limits = limits.slow;
  lanes_[Index(Lane::kSlow)].pool = std::make_unique<base::WorkerPool>("calls", limits.slow.threads);
}

CallScheduler::~CallScheduler() = default;

CallScheduler& CallScheduler::Shared() {
  static auto* scheduler = new CallScheduler({.quick = {kQuickCallThreads, kQuickCallThreadsPerUser},
                                              .slow = {kCallThreads, kCallThreadsPerUser},
                                              .open_tool_time_limit = kOpenCallToolTimeLimit,
                                              .queue = {kMaxQueuedCallsPerCaller, kMaxQueuedBytesPerUser}});
  return *scheduler;
}

Submitted CallScheduler::Submit(const CallerKey& caller, Lane lane, base::CallAccess access, std::size_t bytes,
                                Job job, Job refuse) {
  std::vector<Job> starts;
  Submitted result = Submitted::kQueued;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = callers_.try_emplace(caller);
    if (inserted) result = Submitted::kNewCaller;
    Caller& c = it->second;
    if (c.departed) return Submitted::kDeparted;  // the call is dropped after the lock is gone
    if (c.queued_calls >= queue_limits_.calls_per_caller || !Fits({caller.conn, c.uid})) {
      if (inserted) callers_.erase(it);
      return Submitted::kRefused;
    }
    queued_bytes_[{caller.conn, c.uid}] += bytes;
    ++c.queued_calls;
    std::deque<Pending>& queue = c.queued[Index(lane)];
    if (queue.empty()) lanes_[Index(lane)].turns.push_back(caller);
    queue.push_back({access, bytes, std::move(job), std::move(refuse)});
    if (c.user_known) Dispatch(lane, starts);
  }
  StartAll(lane, starts);
  return result;
}

bool CallScheduler::Fits(const UserKey& account) const {
  auto it = queued_bytes_.find(account);
  return it == queued_bytes_.end() || it->second < queue_limits_.bytes_per_user;
}

bool CallScheduler::Refuses(const CallerKey& caller) const {
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller);
  if (it == callers_.end()) return !Fits({caller.conn, std::nullopt});  // a new caller's user is not known yet
  const Caller& c = it->second;
  return c.departed || c.queued_calls >= queue_limits_.calls_per_caller || !Fits({caller.conn, c.uid});
}

void CallScheduler::MoveToUser(const CallerKey& key, Caller& c, std::optional<uint32_t> uid,
                               std::vector<Pending>& refused) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    std::deque<Pending>& queue = c.queued[i];
    for (auto p = queue.begin(); p != queue.end();) {
      Unqueue(key, c, *p);
      if (!Fits({key.conn, uid})) {
        refused.push_back(std::move(*p));
        p = queue.erase(p);
        continue;
      }
      queued_bytes_[{key.conn, uid}] += p->bytes;
      ++c.queued_calls;
      ++p;
    }
    if (queue.empty()) std::erase(lanes_[i].turns, key);
  }
}

void CallScheduler::Unqueue(const CallerKey& key, Caller& c, const Pending& p) {
  --c.queued_calls;
  auto account = queued_bytes_.find({key.conn, c.uid});
  if (account != queued_bytes_.end() && (account->second -= p.bytes) == 0) queued_bytes_.erase(account);
}

void CallScheduler::SetUser(const CallerKey& caller, std::optional<uint32_t> uid) {
  std::vector<Job> starts[kLanes];
  std::vector<Pending> refused;  // answered and released after the lock
  {
    std::lock_guard lock(mu_);
    auto it = callers_.find(caller);
    if (it == callers_.end() || it->second.user_known) return;
    Caller& c = it->second;
    if (uid != c.uid) MoveToUser(caller, c, uid, refused);
    c.user_known = true;
    c.uid = uid;
    for (std::size_t i = 0; i < kLanes; ++i) Dispatch(static_cast<Lane>(i), starts[i]);
  }
  for (Pending& p : refused) {
    if (p.refuse) p.refuse();
  }
  refused.clear();
  for (std::size_t i = 0; i < kLanes; ++i) StartAll(static_cast<Lane>(i), starts[i]);
}

// A guarded call of a known user still runs when its caller has left: what
// an authorized caller asked for is not undone by its client's time-out.
void CallScheduler::DepartLocked(std::map<CallerKey, Caller>::iterator it, std::vector<Pending>& dropped,
                                 bool keep_guarded) {
  Caller& c = it->second;
  c.departed = true;
  c.stop.request_stop();
  const bool keep = keep_guarded && c.user_known;
  for (std::size_t i = 0; i < kLanes; ++i) {
    std::deque<Pending>& queue = c.queued[i];
    for (auto p = queue.begin(); p != queue.end();) {
      if (keep && p->access == base::CallAccess::kGuarded) {
        ++p;
        continue;
      }
      Unqueue(it->first, c, *p);
      dropped.push_back(std::move(*p));
      p = queue.erase(p);
    }
    if (queue.empty()) std::erase(lanes_[i].turns, it->first);
  }
  EraseIfDone(it);
}

void CallScheduler::EraseIfDone(std::map<CallerKey, Caller>::iterator it) {
  const Caller& c = it->second;
  if (c.departed && c.running == 0 && c.queued_calls == 0) callers_.erase(it);
}

void CallScheduler::Depart(const CallerKey& caller) {
  std::vector<Pending> dropped;  // destroyed after the lock: a call's release may take other locks
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller);
  // A caller without calls has nothing to stop; the bus sends no call of a
  // name after its departure, and never reuses the name.
  if (it != callers_.end() && !it->second.departed) DepartLocked(it, dropped, /*keep_guarded=*/true);
}

void CallScheduler::DepartAll(const void* conn) {
  std::vector<Pending> dropped;
  std::lock_guard lock(mu_);
  for (auto it = callers_.lower_bound(CallerKey{conn, ""}); it != callers_.end() && it->first.conn == conn;) {
    auto next = std::next(it);
    if (!it->second.departed) DepartLocked(it, dropped, /*keep_guarded=*/false);  // no reply could be sent
    it = next;
  }
}

void CallScheduler::Dispatch(Lane lane, std::vector<Job>& starts) {
  LaneState& ls = lanes_[Index(lane)];
  while (ls.running < ls.limits.threads) {
    bool started = false;
    for (std::size_t n = ls.turns.size(); n > 0 && !started; --n) {
      CallerKey key = std::move(ls.turns.front());
      ls.turns.pop_front();
      auto it = callers_.find(key);
      if (it == callers_.end()) continue;
      Caller& c = it->second;
      std::deque<Pending>& queue = c.queued[Index(lane)];
      if (queue.empty()) continue;
      const UserKey user{key.conn, c.uid};
      std::size_t& by_user = ls.user_running[user];
      if (!c.user_known || by_user >= ls.limits.per_user) {
        if (by_user == 0) ls.user_running.erase(user);
        ls.turns.push_back(std::move(key));
        continue;
      }
      Pending call = std::move(queue.front());
      queue.pop_front();
      Unqueue(key, c, call);
      ++by_user;
      ++ls.running;
      ++c.running;
      base::CallContext context{
          .caller = key.name,
          .uid = c.uid,
          .access = call.access,
          .stop = c.stop.get_token(),
          .tool_time_limit = call.access == base::CallAccess::kOpen ? open_tool_time_limit_
                                                                    : std::chrono::milliseconds(0),
      };
      if (!queue.empty()) ls.turns.push_back(key);
      starts.push_back([this, lane, key = std::move(key), user, context = std::move(context),
                        job = std::move(call.job)]() mutable {
        {
          const base::CallScope scope(&context);
          job();
        }
        job = nullptr;  // release the call before the next one may start
        Finished(lane, key, user);
      });
      started = true;
    }
    if (!started) return;
  }
}

void CallScheduler::StartAll(Lane lane, std::vector<Job>& starts) {
  for (Job& start : starts) lanes_[Index(lane)].pool->Run(std::move(start));
}

void CallScheduler::Finished(Lane lane, const CallerKey& key, const UserKey& user) {
  std::vector<Job> starts;
  {
    std::lock_guard lock(mu_);
    LaneState& ls = lanes_[Index(lane)];
    --ls.running;
    if (auto u = ls.user_running.find(user); u != ls.user_running.end() && --u->second == 0) {
      ls.user_running.erase(u);
    }
    if (auto it = callers_.find(key); it != callers_.end()) {
      --it->second.running;
      EraseIfDone(it);
    }
    Dispatch(lane, starts);
  }
  StartAll(lane, starts);
}

void CallScheduler::LetOneUserUseAllThreads() {
  std::vector<Job> starts[kLanes];
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < kLanes; ++i) {
      lanes_[i].limits.per_user = lanes_[i].limits.threads;
      Dispatch(static_cast<Lane>(i), starts[i]);
    }
  }
  for (std::size_t i = 0; i < kLanes; ++i) StartAll(static_cast<Lane>(i), starts[i]);
}

std::size_t CallScheduler::Running() const {
  std::lock_guard lock(mu_);
  return lanes_[0].running + lanes_[1].running;
}

std::size_t CallScheduler::Queued() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, c] : callers_) n += c.queued[0].size() + c.queued[1].size();
  return n;
}

}  // namespace bus::internal
