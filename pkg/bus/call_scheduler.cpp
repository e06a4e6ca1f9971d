/*
 * Queues calls per caller and hands them to a fixed set of worker threads, so that users, members
 * and root each stay within their limits. Submit appends a call, SetUser opens the caller's queue
 * for running, and Dispatch picks what may start. Each picked job ends in Finished, which frees
 * its place and dispatches again. All records and counts live under one mutex, which private
 * helpers such as Fits, AllowanceLeft and Dispatch expect to be held already. Jobs picked under
 * the lock are gathered in a vector and passed to the pool by StartAll once it is released.
 */
#include "pkg/bus/call_scheduler.h"

#include <algorithm>

#include "pkg/bus/connection.h"

namespace bus::internal {

namespace {

std::size_t Index(Lane lane) { return static_cast<std::size_t>(lane); }

// Reads a count without adding an entry for a missing key, as operator[] would; a missing key
// counts as zero.
std::size_t CountOf(const std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it != counts.end() ? it->second : 0;
}

// Counts one fewer of `key`, forgetting it at zero.
void CountDown(std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

CallScheduler::CallScheduler(const SchedulerLimits& limits, std::function<Clock::time_point()> now)
    : open_tool_time_limit_(limits.open_tool_time_limit),
      queue_limits_(limits.queue),
      forget_idle_caller_(limits.forget_idle_caller),
      now_(std::move(now)),
      reading_(limits.reading) {
  // Root's part has per_user equal to its threads, so root alone can fill it. The pool has as many
  // threads as both parts together: limits of 8 shared and 2 for root give 10, so a full shared
  // part still leaves root's two free.
  const std::pair<Lane, LaneLimits> lanes[] = {{Lane::kQuick, limits.quick}, {Lane::kSlow, limits.slow}};
  for (const auto& [lane, l] : lanes) {
    LaneState& ls = lanes_[Index(lane)];
    ls.shared = {.threads = l.threads, .per_user = l.per_user, .per_member = l.per_member};
    ls.root = {.threads = l.root, .per_user = l.root, .per_member = l.per_member};
    ls.pool = std::make_unique<base::WorkerPool>(lane == Lane::kQuick ? "quick calls" : "calls", l.threads + l.root);
  }
}

CallScheduler::~CallScheduler() = default;

CallScheduler& CallScheduler::Shared() {
  // A quick call holds its thread for a moment: its member needs no part of its own.
  static auto* scheduler = new CallScheduler(
      {.quick = {kQuickCallThreads, kQuickCallThreadsPerUser, kQuickCallThreadsPerUser, kQuickCallThreadsPerUser},
       .slow = {kCallThreads, kCallThreadsPerUser, kCallThreadsPerMember, kCallThreadsPerUser},
       .open_tool_time_limit = kOpenCallToolTimeLimit,
       .queue = {kMaxQueuedCallsPerCaller, kMaxQueuedBytesPerUser},
       .reading = {kReadBurstPerUser, kReadBytesPerSecondPerUser},
       .forget_idle_caller = kForgetIdleCallerAfter});
  return *scheduler;
}

Submitted CallScheduler::Submit(const CallerKey& caller, Lane lane, base::CallAccess access, std::string member,
                                std::size_t bytes, Job job, Job refuse) {
  std::vector<Job> starts;
  Submitted result = Submitted::kQueued;
  {
    std::lock_guard lock(mu_);
    // If Charge made the record first, this returns kQueued although the user is still unknown;
    // the true that Charge returned is then the only sign that SetUser is due.
    auto [it, inserted] = callers_.try_emplace(caller);
    if (inserted) result = Submitted::kNewCaller;
    Caller& c = it->second;
    if (c.departed) return Submitted::kDeparted;  // the call is dropped after the lock is gone
    // Fits looks at what the account holds now, not at the size of this call. With a bound of 100
    // bytes and 99 held, a call of 50 is taken and brings it to 149; the next is refused until the
    // account is below 100 again.
    if (c.queued_calls >= queue_limits_.calls_per_caller || !Fits({caller.conn, c.uid})) {
      // A record made just for this call must not stay: the result is kRefused, so nobody would be
      // told to ask for its user.
      if (inserted) callers_.erase(it);
      return Submitted::kRefused;
    }
    c.last_seen = now_();
    queued_bytes_[{caller.conn, c.uid}] += bytes;
    ++c.queued_calls;
    std::deque<Pending>& queue = c.queued[Index(lane)];
    // A caller stands in a lane's line once while it has calls queued there, so it joins only when
    // its queue was empty. This test has to come before the push_back of the call below.
    if (queue.empty()) TurnsOf(lanes_[Index(lane)], c).push_back(caller);
    ++c.queued_members[Index(lane)][member];
    queue.push_back({access, std::move(member), bytes, std::move(job), std::move(refuse)});
    // Without a known user the call just waits; SetUser dispatches both lanes later.
    if (c.user_known) Dispatch(lane, starts);
  }
  if (result == Submitted::kNewCaller) ArmForgetting();
  StartAll(lane, starts);
  return result;
}

bool CallScheduler::Fits(const UserKey& account) const {
  auto it = queued_bytes_.find(account);
  return it == queued_bytes_.end() || it->second < queue_limits_.bytes_per_user;
}

// A check ahead of Submit that changes nothing. Submit tests the queue bounds again, since they
// may have been reached in between, but it does not look at the reading allowance.
bool CallScheduler::Refuses(const CallerKey& caller) const {
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller);
  if (it == callers_.end()) return !Fits({caller.conn, std::nullopt});  // a new caller's user is not known yet
  const Caller& c = it->second;
  if (c.departed || c.queued_calls >= queue_limits_.calls_per_caller || !Fits({caller.conn, c.uid})) return true;
  if (!c.user_known) return c.read_unknown >= reading_.burst;
  return AllowanceLeft({caller.conn, c.uid}, now_()) <= 0;
}

bool CallScheduler::Charge(const CallerKey& caller, std::size_t bytes) {
  bool inserted = false;
  {
    std::lock_guard lock(mu_);
    auto [it, added] = callers_.try_emplace(caller);
    inserted = added;
    Caller& c = it->second;
    const Clock::time_point now = now_();
    c.last_seen = now;
    if (c.user_known) {
      Debit({caller.conn, c.uid}, bytes, now);
    } else {
      c.read_unknown += bytes;
    }
  }
  if (inserted) ArmForgetting();
  return inserted;
}

// Works out the refill on demand from the last debit, so no timer has to add bytes. With a burst
// of 1000 and 100 bytes per second, a debit of 1500 from a full allowance leaves -500; after 5
// seconds it is 0, which Refuses still turns away, and after 15 seconds it is full at 1000. A user
// without an entry has the full burst.
double CallScheduler::AllowanceLeft(const UserKey& user, Clock::time_point now) const {
  const double burst = static_cast<double>(reading_.burst);
  auto it = allowances_.find(user);
  if (it == allowances_.end()) return burst;
  const double since = std::chrono::duration<double>(now - it->second.at).count();
  return std::min(burst, it->second.bytes + std::max(0.0, since) * static_cast<double>(reading_.bytes_per_second));
}

void CallScheduler::Debit(const UserKey& user, std::size_t bytes, Clock::time_point now) {
  // A zero debit would otherwise store an entry for a user whose allowance is full.
  if (bytes == 0) return;
  const double left = AllowanceLeft(user, now);
  allowances_[user] = {left - static_cast<double>(bytes), now};
}

// Runs while c.uid still names the old account, because Unqueue takes the bytes off that one. Each
// call is taken off there and then tested against the new account in queue order. With a bound of
// 100 and 90 held, a call of 30 moves and makes it 120, and those after it are refused.
void CallScheduler::MoveToUser(const CallerKey& key, Caller& c, std::optional<uint32_t> uid,
                               std::vector<Pending>& refused) {
  for (std::size_t i = 0; i < kLanes; ++i) {
    std::deque<Pending>& queue = c.queued[i];
    for (auto p = queue.begin(); p != queue.end();) {
      Unqueue(key, c, *p);
      if (!Fits({key.conn, uid})) {
        refused.push_back(TakeOut(c, i, p));
        continue;
      }
      queued_bytes_[{key.conn, uid}] += p->bytes;
      ++c.queued_calls;
      ++p;
    }
    // Its turns move with it when its calls run on root's own threads.
    if (queue.empty() || OnRootsThreads(uid)) std::erase(lanes_[i].turns, key);
    if (!queue.empty() && OnRootsThreads(uid)) lanes_[i].root_turns.push_back(key);
  }
}

CallScheduler::Pending CallScheduler::TakeOut(Caller& c, std::size_t lane, std::deque<Pending>::iterator& at) {
  // The count goes down first, since the move on the next line empties the member's name.
  CountDown(c.queued_members[lane], at->member);
  Pending call = std::move(*at);
  at = c.queued[lane].erase(at);
  return call;
}

// Gives back the call's bytes to the account of c.uid, so it must run before c.uid changes. It
// leaves the deque alone; TakeOut removes the call itself.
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
    // Only the first answer counts. A caller that departed and was erased before the answer came
    // has no record, and the answer is ignored.
    if (it == callers_.end() || it->second.user_known) return;
    Caller& c = it->second;
    // An unknown user and one the bus could not tell are both nullopt, so in that case the calls
    // are already in the right account and line of turns.
    if (uid != c.uid) MoveToUser(caller, c, uid, refused);
    c.user_known = true;
    c.uid = uid;
    c.last_seen = now_();
    // What was read of its calls until now passes to its user.
    Debit({caller.conn, uid}, std::exchange(c.read_unknown, 0), c.last_seen);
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
      dropped.push_back(TakeOut(c, i, p));
    }
    // A caller whose guarded calls were kept holds its place in the line, or they would never be
    // picked.
    if (queue.empty()) std::erase(TurnsOf(lanes_[i], c), it->first);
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
  // Keys sort by connection and then name, so the empty name finds the connection's first caller.
  // The next iterator is taken beforehand because DepartLocked may erase the current record.
  for (auto it = callers_.lower_bound(CallerKey{conn, ""}); it != callers_.end() && it->first.conn == conn;) {
    auto next = std::next(it);
    if (!it->second.departed) DepartLocked(it, dropped, /*keep_guarded=*/false);  // no reply could be sent
    it = next;
  }
  // Its users' allowances go with it: another connection may come at its address.
  std::erase_if(allowances_, [conn](const auto& entry) { return entry.first.first == conn; });
}

// Root's callers run on root's threads, everyone else's on the shared ones.
void CallScheduler::Dispatch(Lane lane, std::vector<Job>& starts) {
  LaneState& ls = lanes_[Index(lane)];
  while (ls.root.running < ls.root.threads && StartNext(lane, ls.root, ls.root_turns, starts)) {
  }
  while (ls.shared.running < ls.shared.threads && StartNext(lane, ls.shared, ls.turns, starts)) {
  }
}

// Looks at each caller in the line at most once, so it ends even when none can start. A caller
// that cannot run now goes to the back, and a full pass without a start therefore keeps the order
// of those waiting. One that starts a call also goes to the back if it has more, which makes
// callers alternate.
bool CallScheduler::StartNext(Lane lane, Part& part, std::deque<CallerKey>& turns, std::vector<Job>& starts) {
  for (std::size_t n = turns.size(); n > 0; --n) {
    CallerKey key = std::move(turns.front());
    turns.pop_front();
    auto it = callers_.find(key);
    // A key whose record or queue is gone simply falls out of the line here.
    if (it == callers_.end()) continue;
    Caller& c = it->second;
    std::deque<Pending>& queue = c.queued[Index(lane)];
    if (queue.empty()) continue;
    const UserKey user{key.conn, c.uid};
    auto next = c.user_known ? NextToRun(part, user, c, lane) : queue.end();
    if (next == queue.end()) {
      turns.push_back(std::move(key));
      continue;
    }
    Pending call = TakeOut(c, Index(lane), next);
    Unqueue(key, c, call);
    // The places are taken under the lock, before a thread has the job, so the next round of
    // Dispatch already sees them as used.
    UserRunning& running = part.user_running[user];
    ++running.calls;
    ++running.by_member[call.member];
    ++part.running;
    ++c.running;
    base::CallContext context{
        .caller = key.name,
        .uid = c.uid,
        .member = std::move(call.member),
        .access = call.access,
        .stop = c.stop.get_token(),
        .tool_time_limit = call.access == base::CallAccess::kOpen ? open_tool_time_limit_
                                                                  : std::chrono::milliseconds(0),
    };
    if (!queue.empty()) turns.push_back(key);
    // Remembered with the job so that Finished lowers the counts of the same part that were raised
    // here, even if root has lost its own threads meanwhile.
    const bool root_part = &part == &lanes_[Index(lane)].root;
    starts.push_back([this, lane, root_part, key = std::move(key), user, context = std::move(context),
                      job = std::move(call.job)]() mutable {
      {
        const base::CallScope scope(&context);
        job();
      }
      job = nullptr;  // release the call before the next one may start
      Finished(lane, root_part, key, user, context.member);
    });
    return true;
  }
  return false;
}

// With per_user 4 and per_member 2, a user running two calls of A and with A, A, B queued gets B.
// The check over the member counts comes first, so a long queue of calls of A alone is turned down
// after one lookup; past it, the search below is sure to find a call.
std::deque<CallScheduler::Pending>::iterator CallScheduler::NextToRun(const Part& part, const UserKey& user,
                                                                     Caller& c, Lane lane) {
  static const UserRunning kNone;
  std::deque<Pending>& queue = c.queued[Index(lane)];
  auto found = part.user_running.find(user);
  const UserRunning& running = found != part.user_running.end() ? found->second : kNone;
  if (running.calls >= part.per_user) return queue.end();
  auto below_part = [&](const std::string& member) {
    return CountOf(running.by_member, member) < part.per_member;
  };
  const std::map<std::string, std::size_t>& members = c.queued_members[Index(lane)];
  if (std::none_of(members.begin(), members.end(), [&](const auto& m) { return below_part(m.first); })) {
    return queue.end();
  }
  return std::find_if(queue.begin(), queue.end(), [&](const Pending& p) { return below_part(p.member); });
}

void CallScheduler::StartAll(Lane lane, std::vector<Job>& starts) {
  for (Job& start : starts) lanes_[Index(lane)].pool->Run(std::move(start));
}

void CallScheduler::Finished(Lane lane, bool root_part, const CallerKey& key, const UserKey& user,
                             const std::string& member) {
  std::vector<Job> starts;
  {
    std::lock_guard lock(mu_);
    LaneState& ls = lanes_[Index(lane)];
    Part& part = root_part ? ls.root : ls.shared;
    --part.running;
    if (auto u = part.user_running.find(user); u != part.user_running.end()) {
      CountDown(u->second.by_member, member);
      if (--u->second.calls == 0) part.user_running.erase(u);
    }
    if (auto it = callers_.find(key); it != callers_.end()) {
      --it->second.running;
      it->second.last_seen = now_();
      EraseIfDone(it);
    }
    // Only this lane is dispatched, as the place that came free belongs to it.
    Dispatch(lane, starts);
  }
  StartAll(lane, starts);
}

void CallScheduler::LetOneUserUseAllThreads() {
  std::vector<Job> starts[kLanes];
  {
    std::lock_guard lock(mu_);
    roots_own_threads_ = false;
    for (std::size_t i = 0; i < kLanes; ++i) {
      Part& shared = lanes_[i].shared;
      // Scaled before per_user is overwritten, as it needs the old share: 8 threads, 4 per user
      // and 2 per member become 8 per user and 4 per member.
      shared.per_member = shared.per_member * shared.threads / shared.per_user;
      shared.per_user = shared.threads;
      Dispatch(static_cast<Lane>(i), starts[i]);
    }
  }
  for (std::size_t i = 0; i < kLanes; ++i) StartAll(static_cast<Lane>(i), starts[i]);
}

void CallScheduler::SetReadAllowance(ReadAllowance reading) {
  std::lock_guard lock(mu_);
  // Stored balances stay as they are; AllowanceLeft applies the new burst and rate when it next
  // works one out, also to the time already passed since the last debit.
  reading_ = reading;
}

std::size_t CallScheduler::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Includes calls that were picked but that a worker has not begun yet.
  for (const LaneState& ls : lanes_) n += ls.shared.running + ls.root.running;
  return n;
}

std::size_t CallScheduler::Callers() const {
  std::lock_guard lock(mu_);
  return callers_.size();
}

// Called without the lock: the timer is another module.
void CallScheduler::ArmForgetting() {
  // The exchange lets one of several threads arriving together set the timer, so at most one run
  // is pending.
  if (!forgetting_armed_.exchange(true)) timer_.After(forget_idle_caller_, [this] { ForgetIdle(); });
}

// A caller forgotten while it is still on the bus is a new caller at its next
// call, and its user is asked again; what it owes of its reading allowance
// stays with its user.
void CallScheduler::ForgetIdle() {
  bool again = false;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    std::erase_if(callers_, [&](const auto& entry) {
      const Caller& c = entry.second;
      // A caller whose user is still unknown is kept however long it is idle, so that SetUser
      // finds its record and what it owes for reading.
      return c.user_known && c.running == 0 && c.queued_calls == 0 && now - c.last_seen >= forget_idle_caller_;
    });
    // A refilled entry says the same as no entry, so dropping it changes no later answer.
    std::erase_if(allowances_, [&](const auto& entry) {
      return AllowanceLeft(entry.first, now) >= static_cast<double>(reading_.burst);
    });
    again = !callers_.empty() || !allowances_.empty();
    forgetting_armed_ = false;  // under the lock: a record added after it arms the timer itself
  }
  if (again) ArmForgetting();
}

std::size_t CallScheduler::Queued() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, c] : callers_) n += c.queued[0].size() + c.queued[1].size();
  return n;
}

}  // namespace bus::internal
