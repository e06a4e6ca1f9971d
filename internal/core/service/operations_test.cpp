/*
 * Drives the operation registry on real threads: each test begins operations, gives them work that
 * returns, fails, throws or waits at a gate, and compares the stored records with the signals the
 * recording emitter kept. Run returns before the work has ended, so tests wait for the completion
 * signal before they check the outcome. Effects that send no signal, such as a removal or the idle
 * callback, are polled for in 10 ms steps with an upper bound.
 */
#include "internal/core/service/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>

#include "internal/core/service/recording_emitter_test_util.h"
#include "pkg/base/call_context.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testutil::RecordingEmitter;

const base::Error kBoom("boom");

// The emitter and the logger outlive the registry, which each test creates as a local: its
// destructor waits for threads that may still use both.
class OperationsTest : public ::testing::Test {
 protected:
  RecordingEmitter emitter_;
  std::vector<std::string> log_lines_;
  // Registry threads append log lines, so tests lock this too before reading them.
  std::mutex log_mu_;
  // Declared after the vector and the mutex its sink uses, so it is destroyed before them.
  base::Logger logger_{base::LogLevel::kDebug, [this](std::string_view l) {
                         std::lock_guard lock(log_mu_);
                         log_lines_.emplace_back(l);
                       }};
};

TEST_F(OperationsTest, LifeCycleFromBeginToRemoval) {
  // Long enough for the checks between the completion and the removal, even on a loaded machine.
  Operations ops(&emitter_, &logger_, 10s);
  const std::string id = ops.Begin("install", "org.example.App", "flatpak", "user").value();
  EXPECT_EQ(id.size(), 36u);

  auto active = ops.ListActive();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].State, "pending");
  EXPECT_EQ(active[0].Progress, 0);
  EXPECT_EQ(active[0].PackageID, "org.example.App");
  EXPECT_TRUE(ops.HasActive("install"));
  EXPECT_FALSE(ops.HasActive("update"));
  EXPECT_TRUE(emitter_.Signals().empty());

  // Holds the work so that the record is sure to be active at the check after Run. The future is
  // shared because std::function needs a callable that can be copied.
  std::promise<void> release;
  auto gate = release.get_future().share();
  ops.Run(std::stop_token{}, id, [gate](std::stop_token) -> base::Result<void> {
    gate.wait();
    return base::Ok();
  });
  EXPECT_EQ(ops.ListActive().size(), 1u);
  release.set_value();
  ASSERT_TRUE(emitter_.WaitCompleted(id));

  EXPECT_TRUE(ops.ListActive().empty());
  EXPECT_FALSE(ops.HasActive("install"));
  // The ended record has left the active list but can still be read until the removal delay runs
  // out.
  auto rec = ops.Get(id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "completed");
  // The work reported no progress, so the 1.0 comes from the successful completion; a failure
  // leaves the last reported value.
  EXPECT_EQ(rec->Progress, 1.0);
  const auto signals = emitter_.Signals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_TRUE(signals[0].success);
  EXPECT_EQ(signals[0].text, "");

  // At most 6000 rounds of 10 ms, about 60 s against a delay of 10 s; the loop ends as soon as the
  // record is gone.
  for (int i = 0; i < 6000 && ops.Get(id); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ops.Get(id).has_value()) << "record not removed after the delay";
}

TEST_F(OperationsTest, LicenceFailureSignalsLicenceThenCompletion) {
  // The long delay keeps the record in place, since the Get results below are dereferenced without
  // a check.
  Operations ops(&emitter_, &logger_, 1h);
  const std::string id = ops.Begin("install", "hello", "nix", "user").value();
  // Wrapped twice by the work below, so the registry has to find the licence error inside the
  // chain, not only at its top.
  const base::Error lic = storeapi::LicenseAcceptanceError{"nix", {"vscode", "steam"}}.ToError();
  ops.Run(std::stop_token{}, id, [lic](std::stop_token) -> base::Result<void> {
    return base::Fail(base::Wrap("install", base::Wrap("nix profile add", lic)));
  });
  ASSERT_TRUE(emitter_.WaitCompleted(id));
  const auto signals = emitter_.Signals();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].kind, "license");
  EXPECT_EQ(signals[0].text, "nix");
  EXPECT_EQ(signals[0].packages, (std::vector<std::string>{"vscode", "steam"}));
  EXPECT_EQ(signals[1].kind, "completed");
  EXPECT_FALSE(signals[1].success);
  EXPECT_EQ(signals[1].text, "install: nix profile add: nix: license acceptance required for: vscode, steam");
  EXPECT_EQ(ops.Get(id)->State, "failed");
  EXPECT_EQ(ops.Get(id)->Error, signals[1].text);

  // Relies on the failure being logged before the completion signal that was waited for above.
  std::lock_guard lock(log_mu_);
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find("level=WARN msg=\"operation failed\" operation=" + id + " error="),
            std::string::npos);
}

TEST_F(OperationsTest, ProgressMakesActiveRecordRunningButNotAFinishedOne) {
  Operations ops(&emitter_, nullptr, 1h);
  const std::string id = ops.Begin("update", "", "", "user").value();
  ops.Progress(id, 0.25, "Updating flatpak...");
  auto rec = ops.Get(id);
  EXPECT_EQ(rec->State, "running");
  EXPECT_EQ(rec->Progress, 0.25);
  EXPECT_EQ(rec->Status, "Updating flatpak...");

  // A report for an unknown id is still signalled, as signals[1] shows below, but creates no
  // record.
  ops.Progress("no-such-id", 0.5, "x");
  EXPECT_FALSE(ops.Get("no-such-id").has_value());

  ops.Run(std::stop_token{}, id, [](std::stop_token) -> base::Result<void> { return base::Fail(kBoom); });
  ASSERT_TRUE(emitter_.WaitCompleted(id));
  // After the end a report is likewise only signalled: state, fraction and status text stay as the
  // failure left them.
  ops.Progress(id, 0.9, "late report");
  rec = ops.Get(id);
  EXPECT_EQ(rec->State, "failed");
  EXPECT_EQ(rec->Progress, 0.25);
  EXPECT_EQ(rec->Status, "Updating flatpak...");
  EXPECT_TRUE(ops.ListActive().empty());

  const auto signals = emitter_.Signals();
  ASSERT_EQ(signals.size(), 4u);
  EXPECT_EQ(signals[0].kind, "progress");
  EXPECT_EQ(signals[1].id, "no-such-id");
  EXPECT_EQ(signals[2].kind, "completed");
  EXPECT_EQ(signals[3].kind, "progress");
  EXPECT_EQ(signals[3].text, "late report");
}

TEST_F(OperationsTest, ThrowingWorkFailsExactlyOnce) {
  Operations ops(&emitter_, nullptr, 1h);
  const std::string id = ops.Begin("install", "x", "flatpak", "user").value();
  ops.Run(std::stop_token{}, id, [](std::stop_token) -> base::Result<void> {
    throw std::runtime_error("disk on fire");
  });
  ASSERT_TRUE(emitter_.WaitCompleted(id));
  // The wait returns at the first completion signal; the pause gives a wrongly sent second one
  // time to arrive.
  std::this_thread::sleep_for(20ms);
  const auto signals = emitter_.Signals();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_FALSE(signals[0].success);
  EXPECT_EQ(signals[0].text, "disk on fire");
  EXPECT_EQ(ops.Get(id)->State, "failed");
}

TEST_F(OperationsTest, IdleRunsOnlyAfterTheLastActiveOperation) {
  Operations ops(&emitter_, nullptr, 1h);
  std::atomic<int> idle_calls{0};
  ops.OnIdle([&] { ++idle_calls; });
  // Both are begun before either runs, so when the first completes the second is still pending,
  // and a pending operation is enough to hold back the idle work.
  const std::string first = ops.Begin("install", "a", "flatpak", "user").value();
  const std::string second = ops.Begin("install", "b", "flatpak", "user").value();
  std::promise<void> release_second;
  auto gate = release_second.get_future().share();

  ops.Run(std::stop_token{}, first, [](std::stop_token) -> base::Result<void> { return base::Ok(); });
  ASSERT_TRUE(emitter_.WaitCompleted(first));
  ops.Run(std::stop_token{}, second, [gate](std::stop_token) -> base::Result<void> {
    gate.wait();
    return base::Ok();
  });
  // Gives an idle callback started too early time to show up in the count.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(idle_calls, 0);
  release_second.set_value();
  ASSERT_TRUE(emitter_.WaitCompleted(second));
  for (int i = 0; i < 6000 && idle_calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(idle_calls, 1);
}

// What a registry thread throws outside the work (here the idle callback)
// is logged; the thread ends as usual and the registry can still be torn down.
TEST_F(OperationsTest, AThrowOnARegistryThreadIsLoggedNotFatal) {
  {
    Operations ops(&emitter_, &logger_, 1h);
    std::atomic<int> idle_calls{0};
    ops.OnIdle([&] {
      ++idle_calls;
      throw std::out_of_range("sweep ran out of range");
    });
    const std::string id = ops.Begin("install", "a", "flatpak", "user").value();
    // The work succeeds, so the only exception is the one from the idle callback.
    ops.Run(std::stop_token{}, id, [](std::stop_token) -> base::Result<void> { return base::Ok(); });
    ASSERT_TRUE(emitter_.WaitCompleted(id));
  }  // waits for every registry thread, the idle one included
  std::lock_guard lock(log_mu_);
  // The logger runs at debug level, so a single line also shows that the successful completion
  // logged nothing.
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find("level=ERROR msg=\"operation thread failed\" error=\"sweep ran out of range\""),
            std::string::npos)
      << log_lines_[0];
}

// An operation's work runs for the user whose call started it, as guarded
// work: it takes that user's turn for tool slots, and neither the call's stop
// nor its time limit for tools reaches it.
TEST_F(OperationsTest, WorkRunsForTheStartingCallersUserAsGuardedWork) {
  Operations ops(&emitter_, &logger_);
  std::stop_source left;
  // Access, stop token and time limit are all set to values the work must not see.
  const base::CallContext call{.caller = ":1.7",
                               .uid = 1000,
                               .access = base::CallAccess::kOpen,
                               .stop = left.get_token(),
                               .tool_time_limit = 5min};
  std::promise<base::CallContext> seen;
  const std::string id = ops.Begin("install", "org.example.App", "flatpak", "user").value();
  {
    // Only Run is inside the call, so it is Run, not Begin, that picks up the caller. The scope
    // may end before the work starts, so the context has to travel with the work.
    const base::CallScope scope(&call);
    ops.Run(std::stop_token{}, id, [&seen](std::stop_token) -> base::Result<void> {
      const base::CallContext* current = base::CurrentCall();
      seen.set_value(current != nullptr ? *current : base::CallContext{.caller = "none"});
      return base::Ok();
    });
  }
  left.request_stop();
  ASSERT_TRUE(emitter_.WaitCompleted(id));
  const base::CallContext work = seen.get_future().get();
  EXPECT_EQ(work.caller, ":1.7");
  EXPECT_EQ(work.uid, 1000u);
  EXPECT_EQ(work.access, base::CallAccess::kGuarded);
  // Stop has been requested on the call's source by now, so a token taken from it would return
  // true here.
  EXPECT_FALSE(work.stop.stop_possible());
  EXPECT_EQ(work.tool_time_limit.count(), 0);
}

// Each operation holds a thread of its own, so one user's operations in
// progress are bounded; other users, callers of unknown user and the daemon's
// own work each count apart, and an operation that ends makes room.
TEST_F(OperationsTest, OneUsersOperationsInProgressAreBounded) {
  Operations ops(&emitter_, nullptr, 1h);
  // A user (or none known) in a call; nullopt: the daemon's own, outside any call.
  auto begin = [&ops](std::optional<std::optional<uint32_t>> user) {
    if (!user) return ops.Begin("install", "x", "flatpak", "system");
    const base::CallContext call{.caller = ":1.9", .uid = *user};
    const base::CallScope scope(&call);
    return ops.Begin("install", "x", "flatpak", "system");
  };
  std::vector<std::string> ids;
  // None of these is ever run: pending operations count towards the limit as running ones do.
  for (std::size_t i = 0; i < Operations::kMaxInProgressPerUser; ++i) {
    auto id = begin(1000u);
    ASSERT_TRUE(id.has_value()) << i << ": " << id.error().Text();
    ids.push_back(*id);
  }
  auto refused = begin(1000u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrTooManyOperations));
  EXPECT_EQ(refused.error().Text(), "too many operations in progress");
  EXPECT_EQ(ops.ListActive().size(), Operations::kMaxInProgressPerUser) << "a refused operation is not recorded";

  // User 0 is a known user like 1001. The third entry is a call whose user is unknown, and the
  // last is no call at all.
  const std::optional<std::optional<uint32_t>> others[] = {0u, 1001u, std::optional<uint32_t>{}, std::nullopt};
  for (const auto& other : others) EXPECT_TRUE(begin(other).has_value());

  // Completion, whether the work succeeded or failed, gives the place back once.
  ops.Run(std::stop_token{}, ids[0], [](std::stop_token) -> base::Result<void> { return base::Fail(kBoom); });
  // That run had no call around it, so the place goes back to the user recorded for the id. It
  // must be free before the completion signal, as the next Begin follows at once.
  ASSERT_TRUE(emitter_.WaitCompleted(ids[0]));
  ops.Progress(ids[0], 1, "late");
  EXPECT_TRUE(begin(1000u).has_value());
  // The completion brought the count from 64 to 63 and the Begin above back to 64. Had the late
  // report given the place back again, this one would pass.
  EXPECT_FALSE(begin(1000u).has_value());
}

TEST_F(OperationsTest, WorksWithoutEmitterOrLogger) {
  Operations ops(nullptr, nullptr, 1h);
  const std::string id = ops.Begin("uninstall", "x", "nix", "system").value();
  std::atomic<bool> ran{false};
  ops.Run(std::stop_token{}, id, [&](std::stop_token) -> base::Result<void> {
    ran = true;
    return base::Fail(kBoom);
  });
  // Until it has ended: "pending", then "running", then "failed".
  for (int i = 0; i < 6000 && (!ops.Get(id) || ops.Get(id)->State != "failed"); ++i) {
    // Without an emitter there is no completion signal to wait for, so the record itself is
    // polled.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(ops.Get(id)->State, "failed");
  EXPECT_EQ(ops.Get(id)->Error, "boom");
}

}  // namespace
}  // namespace service
