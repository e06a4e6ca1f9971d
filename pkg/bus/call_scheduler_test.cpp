#include "pkg/bus/call_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/patience.h"

namespace bus::internal {
namespace {

using namespace std::chrono_literals;
using base::CallAccess;

const SchedulerLimits kLimits{.quick = {1, 1, 1, 1},
                              .slow = {.threads = 4, .per_user = 2, .per_member = 1, .root = 2},
                              .open_tool_time_limit = 300000ms,
                              .queue = {.calls_per_caller = 6, .bytes_per_user = 1000},
                              .reading = {.burst = 100'000, .bytes_per_second = 10'000},
                              .forget_idle_caller = 10s};

// Calls that record their start and context, then wait until released or stopped.
class Calls {
 public:
  CallScheduler::Job Blocking(std::string label) {
    return [this, label] {
      const base::CallContext* context = base::CurrentCall();
      std::unique_lock lock(mu_);
      started_.push_back(label);
      contexts_.push_back(context != nullptr ? *context : base::CallContext{});
      cv_.notify_all();
      cv_.wait(lock, context->stop, [&] { return released_; });
      if (context->stop.stop_requested()) stopped_.push_back(label);
      cv_.notify_all();
    };
  }
  // `done` runs under the lock: it reads the fields directly.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing_support::kPatience, done);
  }
  bool WaitStarted(std::size_t n) { return WaitFor([&] { return started_.size() >= n; }); }
  bool WaitStopped(std::size_t n) { return WaitFor([&] { return stopped_.size() >= n; }); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<base::CallContext> Contexts() {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> started_;
  std::vector<base::CallContext> contexts_;
  std::vector<std::string> stopped_;
  bool released_ = false;
};

// A clock that moves only when the test says so.
class TestClock {
 public:
  using Clock = CallScheduler::Clock;
  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Clock::rep> ticks_{std::chrono::duration_cast<Clock::duration>(1h).count()};
};

class CallSchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    calls_.Release();
    for (int i = 0; i < 1000 && scheduler_.Running() > 0; ++i) std::this_thread::sleep_for(5ms);
  }
  // A call of the member `label`: calls of different labels are of different members.
  Submitted Submit(const std::string& caller, std::optional<uint32_t> uid, const std::string& label,
                   Lane lane = Lane::kSlow, CallAccess access = CallAccess::kOpen, std::size_t bytes = 10) {
    const Submitted s = scheduler_.Submit({this, caller}, lane, access, label, bytes, calls_.Blocking(label));
    if (s == Submitted::kNewCaller) scheduler_.SetUser({this, caller}, uid);
    return s;
  }

  Calls calls_;
  TestClock clock_;
  CallScheduler scheduler_{kLimits, [this] { return clock_.Now(); }};
};

// One user holds at most its share of the threads, however many connections
// it uses; another user's call starts at once.
TEST_F(CallSchedulerTest, OneUserHoldsAtMostItsShare) {
  for (int i = 0; i < 5; ++i) {
    Submit(":1.1", 1000, "a" + std::to_string(i));
    Submit(":1.2", 1000, "b" + std::to_string(i));
  }
  ASSERT_TRUE(calls_.WaitStarted(2));
  Submit(":1.3", 2000, "other");
  ASSERT_TRUE(calls_.WaitStarted(3));
  EXPECT_EQ(calls_.Started().back(), "other");
  EXPECT_EQ(scheduler_.Running(), 3u);
  EXPECT_EQ(scheduler_.Queued(), 8u);
  // The two connections of the first user took turns (their threads start
  // at once, so in either order).
  std::vector<std::string> first_two = calls_.Started();
  first_two.resize(2);
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"a0", "b0"}));
}

// In a daemon that serves one user, that user may hold every thread; its
// callers still take turns.
TEST_F(CallSchedulerTest, OneUserMayHoldEveryThreadWhenItIsTheOnlyOne) {
  scheduler_.LetOneUserUseAllThreads();
  for (int i = 0; i < 3; ++i) {
    Submit(":1.1", 1000, "a" + std::to_string(i));
    Submit(":1.2", 1000, "b" + std::to_string(i));
  }
  ASSERT_TRUE(calls_.WaitStarted(4));
  EXPECT_EQ(scheduler_.Running(), 4u);
  EXPECT_EQ(scheduler_.Queued(), 2u);
  std::vector<std::string> started = calls_.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"a0", "a1", "b0", "b1"}));
}

// The calls of one member hold at most the member's part of their user's
// threads, over all the user's callers: the user's calls of other members
// pass them in their caller's queue, while the member's further calls wait.
// Another user's calls of that member are apart.
TEST_F(CallSchedulerTest, OneMembersCallsLeaveTheirUsersOtherMembersAThread) {
  Submit(":1.1", 1000, "Search");
  Submit(":1.1", 1000, "Search");
  Submit(":1.2", 1000, "Search");
  Submit(":1.1", 1000, "ListInstalled");
  Submit(":1.3", 2000, "Search");
  ASSERT_TRUE(calls_.WaitStarted(3));
  EXPECT_EQ(scheduler_.Running(), 3u);
  EXPECT_EQ(scheduler_.Queued(), 2u);
  std::vector<std::string> started = calls_.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"ListInstalled", "Search", "Search"}));
  calls_.Release();
  EXPECT_TRUE(calls_.WaitStarted(5)) << "the waiting searches run once the running ones end";
}

// In a daemon that serves one user, a member may hold the same part of the
// threads as of a user's share: here half of them.
TEST_F(CallSchedulerTest, OneMemberHoldsItsPartOfEveryThreadWhenItsUserIsTheOnlyOne) {
  scheduler_.LetOneUserUseAllThreads();
  for (int i = 0; i < 4; ++i) Submit(":1.1", 1000, "Search");
  Submit(":1.1", 1000, "ListInstalled");
  Submit(":1.1", 1000, "GetDetails");
  ASSERT_TRUE(calls_.WaitStarted(4));
  EXPECT_EQ(scheduler_.Running(), 4u);
  EXPECT_EQ(scheduler_.Queued(), 2u);
  std::vector<std::string> started = calls_.Started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"GetDetails", "ListInstalled", "Search", "Search"}));
}

// What waits is bounded when it arrives: a caller's number of queued calls
// and its user's queued bytes. A user's account takes calls while it holds
// less than its bound, whatever their size, so that the loop can refuse a call
// from its sender alone (Refuses) before reading its arguments. Calls past a
// bound are refused at once and never run; other users are not affected, and
// what leaves the queue makes room again.
TEST_F(CallSchedulerTest, WhatWaitsIsBoundedPerCallerAndPerUser) {
  auto refused = std::make_shared<int>(0);
  std::weak_ptr<int> refused_holds = refused;
  Submit(":1.1", 1000, "run1");
  Submit(":1.1", 1000, "run2");
  ASSERT_TRUE(calls_.WaitStarted(2));  // the user's share: the rest waits
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Submit(":1.1", 1000, "queued"), Submitted::kQueued) << i;
  EXPECT_TRUE(scheduler_.Refuses({this, ":1.1"}));
  EXPECT_EQ(scheduler_.Submit({this, ":1.1"}, Lane::kQuick, CallAccess::kOpen, "quick", 10,
                              [refused] { FAIL() << "a refused call ran"; }),
            Submitted::kRefused)
      << "six calls queued in either lane are the caller's bound";
  refused.reset();
  EXPECT_TRUE(refused_holds.expired()) << "the refused call was kept";

  // 60 bytes of user 1000 wait; its bound is 1000.
  EXPECT_EQ(Submit(":1.2", 1000, "small"), Submitted::kNewCaller);
  EXPECT_FALSE(scheduler_.Refuses({this, ":1.2"}));
  EXPECT_EQ(Submit(":1.2", 1000, "fills the account", Lane::kSlow, CallAccess::kOpen, 930), Submitted::kQueued);
  EXPECT_TRUE(scheduler_.Refuses({this, ":1.2"})) << "the account holds its bound";
  EXPECT_EQ(Submit(":1.2", 1000, "one byte more", Lane::kSlow, CallAccess::kOpen, 1), Submitted::kRefused);
  EXPECT_FALSE(scheduler_.Refuses({this, ":1.3"})) << "a new caller counts in the account of unknown users";
  EXPECT_EQ(Submit(":1.3", 2000, "other user"), Submitted::kNewCaller);
  ASSERT_TRUE(calls_.WaitStarted(3));
  EXPECT_EQ(calls_.Started().back(), "other user");
  // A call larger than the whole bound gets in line in an account that holds
  // less (here: callers whose user is not known yet), and fills it.
  EXPECT_EQ(scheduler_.Submit({this, ":1.4"}, Lane::kSlow, CallAccess::kOpen, "large", 5000,
                              calls_.Blocking("large")),
            Submitted::kNewCaller);
  EXPECT_TRUE(scheduler_.Refuses({this, ":1.5"}));
  EXPECT_EQ(scheduler_.Submit({this, ":1.4"}, Lane::kSlow, CallAccess::kOpen, "one more", 10,
                              calls_.Blocking("one more")),
            Submitted::kRefused);

  scheduler_.Depart({this, ":1.1"});
  EXPECT_TRUE(scheduler_.Refuses({this, ":1.1"})) << "a caller that left";
  EXPECT_FALSE(scheduler_.Refuses({this, ":1.2"}));
  EXPECT_EQ(Submit(":1.2", 1000, "room again", Lane::kSlow, CallAccess::kOpen, 60), Submitted::kQueued);
}

// Until a caller's user is known its calls count in one account shared by
// such callers; then they move to its user's, and what does not fit there is
// refused (answered, never run).
TEST_F(CallSchedulerTest, CallsOfCallersNotYetKnownShareOneAccount) {
  Submit(":1.1", 1000, "run1");
  Submit(":1.1", 1000, "run2");
  ASSERT_TRUE(calls_.WaitStarted(2));
  std::vector<std::string> refused;
  int calls = 0;  // each of another member, so that no member's part holds one back
  auto submit = [&](const std::string& caller, std::size_t bytes) {
    return scheduler_.Submit({this, caller}, Lane::kSlow, CallAccess::kOpen, "m" + std::to_string(++calls), bytes,
                             calls_.Blocking(caller),
                             [&refused, caller] { refused.push_back(caller); });
  };
  EXPECT_EQ(submit(":1.5", 600), Submitted::kNewCaller);
  EXPECT_EQ(submit(":1.5", 400), Submitted::kQueued);
  EXPECT_EQ(submit(":1.6", 1), Submitted::kRefused) << "the unknown callers' account is full";
  scheduler_.SetUser({this, ":1.5"}, 2000);
  EXPECT_EQ(Submit(":1.1", 1000, "queued", Lane::kSlow, CallAccess::kOpen, 900), Submitted::kQueued);
  EXPECT_EQ(submit(":1.6", 300), Submitted::kNewCaller);
  EXPECT_EQ(submit(":1.6", 300), Submitted::kQueued);
  scheduler_.SetUser({this, ":1.6"}, 1000);  // 900 of user 1000 wait already: one of these fits
  EXPECT_EQ(refused, std::vector<std::string>{":1.6"});
  EXPECT_EQ(scheduler_.Queued(), 2u);
  EXPECT_EQ(Submit(":1.1", 1000, "user 1000 is full", Lane::kSlow, CallAccess::kOpen, 1), Submitted::kRefused);
}

TEST_F(CallSchedulerTest, CallsWaitUntilTheirUserIsKnown) {
  EXPECT_EQ(scheduler_.Submit({this, ":1.1"}, Lane::kSlow, CallAccess::kOpen, "io.example.Search", 10,
                              calls_.Blocking("first")),
            Submitted::kNewCaller);
  EXPECT_EQ(scheduler_.Submit({this, ":1.1"}, Lane::kSlow, CallAccess::kGuarded, "io.example.Install", 10,
                              calls_.Blocking("second")),
            Submitted::kQueued);
  EXPECT_EQ(scheduler_.Running(), 0u);
  scheduler_.SetUser({this, ":1.1"}, 1000);
  ASSERT_TRUE(calls_.WaitStarted(2));
  // Both start at once, on threads of their own: in member order, the search first.
  std::vector<base::CallContext> contexts = calls_.Contexts();
  std::sort(contexts.begin(), contexts.end(),
            [](const base::CallContext& a, const base::CallContext& b) { return a.member > b.member; });
  EXPECT_EQ(contexts[0].caller, ":1.1");
  EXPECT_EQ(contexts[0].uid, std::optional<uint32_t>(1000));
  EXPECT_EQ(contexts[0].member, "io.example.Search");
  EXPECT_EQ(contexts[0].access, CallAccess::kOpen);
  EXPECT_EQ(contexts[0].tool_time_limit, 300000ms) << "an open call's tools have a time limit";
  EXPECT_EQ(contexts[1].access, CallAccess::kGuarded);
  EXPECT_EQ(contexts[1].tool_time_limit, 0ms);
}

// Quick calls have threads of their own: they run while slow ones fill theirs.
TEST_F(CallSchedulerTest, QuickCallsRunBesideAFullSlowLane) {
  for (int i = 0; i < 4; ++i) Submit(":1." + std::to_string(i), 1000 + i, "slow");
  ASSERT_TRUE(calls_.WaitStarted(4));
  Submit(":1.9", 1000, "quick", Lane::kQuick);
  ASSERT_TRUE(calls_.WaitStarted(5));
  EXPECT_EQ(calls_.Started().back(), "quick");
}

// A caller that leaves: its queued calls never start (they are released
// unrun) and its running ones see their stop token fire; others go on.
TEST_F(CallSchedulerTest, ADepartedCallersWorkIsDroppedAndStopped) {
  Submit(":1.1", 1000, "running1");
  Submit(":1.1", 1000, "running2");
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> queued_holds = released;
  ASSERT_TRUE(calls_.WaitStarted(2));
  scheduler_.Submit({this, ":1.1"}, Lane::kSlow, CallAccess::kOpen, "queued", 10,
                    [released] { FAIL() << "a queued call ran"; });
  released.reset();
  Submit(":1.2", 2000, "other");
  ASSERT_TRUE(calls_.WaitStarted(3));

  scheduler_.Depart({this, ":1.1"});
  EXPECT_TRUE(queued_holds.expired()) << "the queued call was not released";
  ASSERT_TRUE(calls_.WaitStopped(2));
  std::vector<std::string> stopped = calls_.Stopped();
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"running1", "running2"}));
  for (int i = 0; i < 1000 && scheduler_.Running() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scheduler_.Running(), 1u) << "only the other caller's call runs";
  EXPECT_EQ(scheduler_.Queued(), 0u);
}

// What an authorized caller asked for is done even when it leaves before its
// call starts; its open calls are dropped. A caller whose user was never
// known has nothing kept.
TEST_F(CallSchedulerTest, ADepartedCallersQueuedGuardedCallsStillRun) {
  Submit(":1.1", 1000, "running1");
  Submit(":1.1", 1000, "running2");
  ASSERT_TRUE(calls_.WaitStarted(2));
  Submit(":1.1", 1000, "queued open");
  Submit(":1.1", 1000, "queued guarded", Lane::kSlow, CallAccess::kGuarded);
  ASSERT_EQ(scheduler_.Submit({this, ":1.9"}, Lane::kSlow, CallAccess::kGuarded, "guarded", 10,
                              [] { FAIL() << "a guarded call of an unknown user ran"; }),
            Submitted::kNewCaller);

  scheduler_.Depart({this, ":1.1"});
  scheduler_.Depart({this, ":1.9"});
  ASSERT_TRUE(calls_.WaitStopped(2));
  calls_.Release();
  ASSERT_TRUE(calls_.WaitStarted(3));
  EXPECT_EQ(calls_.Started().back(), "queued guarded");
  const std::vector<base::CallContext> contexts = calls_.Contexts();
  EXPECT_EQ(contexts.back().access, CallAccess::kGuarded);
  for (int i = 0; i < 1000 && scheduler_.Running() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scheduler_.Running(), 0u);
  EXPECT_EQ(scheduler_.Queued(), 0u);
}

// Root has threads of its own in each lane: while other users hold every
// shared thread, root's calls start on its own (of one member at most the
// member's part), and other users' calls keep waiting for the shared ones.
TEST_F(CallSchedulerTest, RootsCallsRunOnThreadsOfItsOwnThatNoOtherUserTakes) {
  for (uint32_t uid : {1000u, 1001u}) {
    for (const char* member : {"Search", "GetDetails"}) Submit(":1." + std::to_string(uid), uid, member);
  }
  ASSERT_TRUE(calls_.WaitStarted(4));
  Submit(":1.1002", 1002, "waits");
  Submit(":1.0", 0, "Search");
  Submit(":1.0", 0, "Search");
  Submit(":1.0", 0, "GetDetails");
  ASSERT_TRUE(calls_.WaitStarted(6));
  EXPECT_EQ(scheduler_.Running(), 6u);
  EXPECT_EQ(scheduler_.Queued(), 2u) << "root's second search and the other user's call";
  std::vector<std::string> roots = calls_.Started();
  roots.erase(roots.begin(), roots.begin() + 4);
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"GetDetails", "Search"}));

  // Likewise among quick calls, of which this scheduler has one shared thread.
  Submit(":1.1000", 1000, "quick held", Lane::kQuick);
  ASSERT_TRUE(calls_.WaitStarted(7));
  Submit(":1.0", 0, "quick", Lane::kQuick);
  ASSERT_TRUE(calls_.WaitStarted(8));
  EXPECT_EQ(calls_.Started().back(), "quick");
}

// A daemon that serves one user has no threads apart for root: its calls
// share every thread with the rest, like any user's.
TEST_F(CallSchedulerTest, RootIsOneUserLikeAnyOtherWhenOneUserMayUseAllThreads) {
  scheduler_.LetOneUserUseAllThreads();
  for (const char* member : {"a", "b", "c", "d", "e"}) Submit(":1.0", 0, member);
  ASSERT_TRUE(calls_.WaitStarted(4));
  EXPECT_EQ(scheduler_.Running(), 4u);
  EXPECT_EQ(scheduler_.Queued(), 1u);
}

// What reading a user's calls costs the loop is charged to an allowance that
// refills over time: once it is spent, the user's calls are refused from
// their header until it has refilled, whichever of its callers sends them;
// another user's are not. A caller is charged on its own until its user is
// known, and its user then.
TEST_F(CallSchedulerTest, AUsersReadingIsBoundedByAnAllowanceThatRefills) {
  const CallerKey a{this, ":1.1"};
  const CallerKey b{this, ":1.2"};
  const CallerKey other{this, ":1.3"};
  EXPECT_TRUE(scheduler_.Charge(a, 60'000)) << "a caller without a record must be asked for its user";
  EXPECT_FALSE(scheduler_.Refuses(a)) << "charged on its own, below the burst";
  scheduler_.SetUser(a, 1000);
  EXPECT_FALSE(scheduler_.Charge(a, 30'000));
  EXPECT_FALSE(scheduler_.Refuses(a)) << "10,000 bytes left";
  EXPECT_TRUE(scheduler_.Charge(b, 20'000));
  scheduler_.SetUser(b, 1000);  // 10,000 bytes in debt
  EXPECT_TRUE(scheduler_.Refuses(a));
  EXPECT_TRUE(scheduler_.Refuses(b));
  EXPECT_EQ(Submit(":1.1", 1000, "refused from its header"), Submitted::kQueued)
      << "the allowance binds the loop's reading, not what was read already";
  EXPECT_TRUE(scheduler_.Charge(other, 50'000));
  scheduler_.SetUser(other, 2000);
  EXPECT_FALSE(scheduler_.Refuses(other)) << "another user's allowance is its own";

  clock_.Advance(999ms);  // 9,990 bytes refilled
  EXPECT_TRUE(scheduler_.Refuses(a));
  clock_.Advance(2ms);
  EXPECT_FALSE(scheduler_.Refuses(a));
  clock_.Advance(1h);
  EXPECT_FALSE(scheduler_.Charge(a, 100'000));
  EXPECT_TRUE(scheduler_.Refuses(a)) << "refilled up to the burst, never beyond";

  EXPECT_TRUE(scheduler_.Charge({this, ":1.9"}, 100'000));
  EXPECT_TRUE(scheduler_.Refuses({this, ":1.9"})) << "a caller not yet known has read a burst on its own";

  // The accounts of a connection go with it.
  scheduler_.DepartAll(this);
  calls_.Release();
  EXPECT_TRUE(scheduler_.Charge({this, ":1.4"}, 1));
  scheduler_.SetUser({this, ":1.4"}, 1000);
  EXPECT_FALSE(scheduler_.Refuses({this, ":1.4"}));
}

// The bus drops departures to a connection whose queue is full. A caller
// that has had no call for a while is forgotten all the same, whether it left
// or not; one with a call in flight is kept, and one that calls again is
// asked for its user anew.
TEST_F(CallSchedulerTest, ACallerWithoutCallsForAWhileIsForgotten) {
  SchedulerLimits limits = kLimits;
  limits.forget_idle_caller = 20ms;
  CallScheduler scheduler(limits, [this] { return clock_.Now(); });
  auto submit = [&](const std::string& caller, uint32_t uid, CallScheduler::Job job) {
    const Submitted s = scheduler.Submit({this, caller}, Lane::kSlow, CallAccess::kOpen, "m", 10, std::move(job));
    if (s == Submitted::kNewCaller) scheduler.SetUser({this, caller}, uid);
    return s;
  };
  auto forgotten_down_to = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (scheduler.Callers() > n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return scheduler.Callers() == n;
  };
  ASSERT_EQ(submit(":1.1", 1000, [] {}), Submitted::kNewCaller);
  ASSERT_EQ(submit(":1.2", 2000, calls_.Blocking("in flight")), Submitted::kNewCaller);
  ASSERT_TRUE(calls_.WaitStarted(1));
  for (int i = 0; i < 1000 && scheduler.Running() > 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(scheduler.Callers(), 2u);

  clock_.Advance(1s);
  EXPECT_TRUE(forgotten_down_to(1)) << scheduler.Callers() << " callers on record";
  calls_.Release();
  for (int i = 0; i < 1000 && scheduler.Running() > 0; ++i) std::this_thread::sleep_for(5ms);
  clock_.Advance(1s);
  EXPECT_TRUE(forgotten_down_to(0)) << scheduler.Callers() << " callers on record";
  // No call is started here: none may outlive this scheduler.
  EXPECT_TRUE(scheduler.Charge({this, ":1.1"}, 0)) << "a caller that calls again is asked for its user anew";
}

TEST_F(CallSchedulerTest, ClosingAConnectionStopsAllItsCallers) {
  Submit(":1.1", 1000, "one");
  Submit(":1.2", 2000, "two");
  ASSERT_TRUE(calls_.WaitStarted(2));
  scheduler_.DepartAll(this);
  ASSERT_TRUE(calls_.WaitStopped(2));
}

}  // namespace
}  // namespace bus::internal
