#include "pkg/bus/call_scheduler.h"

#include "pkg/bus/connection.h"

namespace bus::internal {

namespace {

std::size_t Index(Lane lane) { return static_cast<std::size_t>(lane); }

}  // namespace

CallScheduler::CallScheduler(const SchedulerLimits& limits) : open_tool_time_limit_(limits.open_tool_time_limit) {
  lanes_[Index(Lane::kQuick)].limits = limits.quick;
  lanes_[Index(Lane::kQuick)].pool = std::make_unique<base::WorkerPool>("quick calls", limits.quick.threads);
  lanes_[Index(Lane::kSlow)].limits = limits.slow;
  lanes_[Index(Lane::kSlow)].pool = std::make_unique<base::WorkerPool>("calls", limits.slow.threads);
}

CallScheduler::~CallScheduler() = default;

CallScheduler& CallScheduler::Shared() {
  static auto* scheduler = new CallScheduler({.quick = {kQuickCallThreads, kQuickCallThreadsPerUser},
                                              .slow = {kCallThreads, kCallThreadsPerUser},
                                              .open_tool_time_limit = kOpenCallToolTimeLimit});
  return *scheduler;
}

bool CallScheduler::Submit(const CallerKey& caller, Lane lane, base::CallAccess access, Job job) {
  std::vector<Job> starts;
  bool is_new = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = callers_.try_emplace(caller);
    is_new = inserted;
    Caller& c = it->second;
    if (c.departed) return false;  // dropped (after the lock is gone)
    std::deque<Pending>& queue = c.queued[Index(lane)];
    if (queue.empty()) lanes_[Index(lane)].turns.push_back(caller);
    queue.push_back({access, std::move(job)});
    if (c.user_known) Dispatch(lane, starts);
  }
  StartAll(lane, starts);
  return is_new;
}

void CallScheduler::SetUser(const CallerKey& caller, std::optional<uint32_t> uid) {
  std::vector<Job> starts[kLanes];
  {
    std::lock_guard lock(mu_);
    auto it = callers_.find(caller);
    if (it == callers_.end() || it->second.user_known) return;
    it->second.user_known = true;
    it->second.uid = uid;
    for (std::size_t i = 0; i < kLanes; ++i) Dispatch(static_cast<Lane>(i), starts[i]);
  }
  for (std::size_t i = 0; i < kLanes; ++i) StartAll(static_cast<Lane>(i), starts[i]);
}

void CallScheduler::DepartLocked(std::map<CallerKey, Caller>::iterator it, std::vector<Pending>& dropped) {
  Caller& c = it->second;
  c.departed = true;
  c.stop.request_stop();
  for (std::size_t i = 0; i < kLanes; ++i) {
    for (Pending& p : c.queued[i]) dropped.push_back(std::move(p));
    c.queued[i].clear();
    std::erase(lanes_[i].turns, it->first);
  }
  if (c.running == 0) callers_.erase(it);
}

void CallScheduler::Depart(const CallerKey& caller) {
  std::vector<Pending> dropped;  // destroyed after the lock: a call's release may take other locks
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller);
  // A caller without calls has nothing to stop; the bus sends no call of a
  // name after its departure, and never reuses the name.
  if (it != callers_.end() && !it->second.departed) DepartLocked(it, dropped);
}

void CallScheduler::DepartAll(const void* conn) {
  std::vector<Pending> dropped;
  std::lock_guard lock(mu_);
  for (auto it = callers_.lower_bound(CallerKey{conn, ""}); it != callers_.end() && it->first.conn == conn;) {
    auto next = std::next(it);
    if (!it->second.departed) DepartLocked(it, dropped);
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
    if (auto it = callers_.find(key); it != callers_.end() && --it->second.running == 0 && it->second.departed) {
      callers_.erase(it);
    }
    Dispatch(lane, starts);
  }
  StartAll(lane, starts);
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
