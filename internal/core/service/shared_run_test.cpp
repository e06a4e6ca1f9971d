#include "internal/core/service/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/call_context.h"
#include "testing/patience.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Waits until `run` has `n` callers.
bool CallersReach(const SharedRun& run, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
  while (run.Callers() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A job that holds until its token is signalled or it is released, and
// reports which of the two ended it.
struct HeldJob {
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  base::Result<void> operator()(std::stop_token stop) {
    ++runs;
    while (released.wait_for(2ms) != std::future_status::ready) {
      if (stop.stop_requested()) return base::Fail("job canceled");
    }
    return base::Ok();
  }
};

TEST(SharedRunTest, ACallerThatGivesUpLeavesTheRunToTheOthers) {
  SharedRun shared;
  HeldJob job;
  auto run = [&](std::stop_token stop) { return shared.Join(stop, std::ref(job)); };
  std::stop_source first_stop;
  std::stop_source second_stop;
  auto first = std::async(std::launch::async, run, first_stop.get_token());
  ASSERT_TRUE(CallersReach(shared, 1));
  auto second = std::async(std::launch::async, run, second_stop.get_token());
  auto third = std::async(std::launch::async, run, std::stop_token{});
  ASSERT_TRUE(CallersReach(shared, 3));

  // The caller that started the run and one that joined it give up: both are
  // answered at once, and the run goes on for the one still waiting.
  second_stop.request_stop();
  auto gave_up = second.get();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().Text(), "canceled while waiting for the run in progress");
  first_stop.request_stop();
  ASSERT_TRUE(CallersReach(shared, 1));
  job.release.set_value();
  EXPECT_TRUE(first.get());  // its thread ran the job to the end for the others
  EXPECT_TRUE(third.get());
  EXPECT_EQ(job.runs, 1);
}

TEST(SharedRunTest, TheRunIsCanceledWhenEveryCallerHasGivenUpAndTheNextStartsAfresh) {
  SharedRun shared;
  HeldJob held;
  std::stop_source first_stop;
  std::stop_source second_stop;
  auto first = std::async(std::launch::async, [&] { return shared.Join(first_stop.get_token(), std::ref(held)); });
  ASSERT_TRUE(CallersReach(shared, 1));
  auto second = std::async(std::launch::async, [&] { return shared.Join(second_stop.get_token(), std::ref(held)); });
  ASSERT_TRUE(CallersReach(shared, 2));
  first_stop.request_stop();
  second_stop.request_stop();
  auto canceled = first.get();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "job canceled");
  EXPECT_FALSE(second.get());

  int fresh_runs = 0;
  EXPECT_TRUE(shared.Join({}, [&](std::stop_token) {
    ++fresh_runs;
    return base::Ok();
  }));
  EXPECT_EQ(fresh_runs, 1);
  EXPECT_EQ(shared.Callers(), 0u);
}

// The run serves every waiting caller, so it is the daemon's own work: none
// of the context of the call whose thread runs it (its user, share of tool
// slots, time limit, departure) applies to the job, which stops only with
// the run.
TEST(SharedRunTest, TheJobRunsOutsideTheCallWhoseThreadRunsIt) {
  SharedRun shared;
  std::stop_source left;
  const base::CallContext call{.caller = ":1.1", .uid = 1000, .access = base::CallAccess::kOpen,
                               .stop = left.get_token(), .tool_time_limit = std::chrono::minutes(5)};
  std::future<base::Result<void>> other;
  auto result = [&] {
    const base::CallScope scope(&call);
    return shared.Join(left.get_token(), [&](std::stop_token run_stop) -> base::Result<void> {
      EXPECT_EQ(base::CurrentCall(), nullptr);
      other = std::async(std::launch::async,
                         [&] { return shared.Join({}, [](std::stop_token) { return base::Ok(); }); });
      EXPECT_TRUE(CallersReach(shared, 2));
      left.request_stop();
      EXPECT_TRUE(CallersReach(shared, 1));
      EXPECT_FALSE(run_stop.stop_requested()) << "the caller whose thread runs the job ended it for the other";
      return base::Ok();
    });
  }();
  EXPECT_TRUE(result);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(base::CurrentCall(), nullptr);
}

// Whatever the job throws ends the run: every caller gets it as an error, and
// the next caller starts afresh.
TEST(SharedRunTest, AJobThatThrowsAnswersEveryCallerWithAnError) {
  SharedRun shared;
  std::atomic<int> runs{0};
  auto throwing = [&](std::stop_token) -> base::Result<void> {
    ++runs;
    EXPECT_TRUE(CallersReach(shared, 3));
    throw std::runtime_error("backend broke");
  };
  std::stop_source give_up;
  auto join = [&] {
    try {
      return shared.Join(give_up.get_token(), throwing);
    } catch (const std::exception& e) {
      return base::Result<void>(base::Fail(std::string("threw: ") + e.what()));
    }
  };
  std::vector<std::future<base::Result<void>>> callers;
  callers.push_back(std::async(std::launch::async, join));
  ASSERT_TRUE(CallersReach(shared, 1));
  for (int i = 0; i < 2; ++i) callers.push_back(std::async(std::launch::async, join));
  for (auto& caller : callers) {
    if (caller.wait_for(testing_support::kPatience) != std::future_status::ready) give_up.request_stop();
    auto result = caller.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "run failed: backend broke");
  }
  EXPECT_EQ(shared.Callers(), 0u);

  bool ran_afresh = false;
  std::stop_source next_gives_up;
  auto next = std::async(std::launch::async, [&] {
    return shared.Join(next_gives_up.get_token(), [&](std::stop_token) {
      ran_afresh = true;
      return base::Ok();
    });
  });
  if (next.wait_for(testing_support::kPatience) != std::future_status::ready) next_gives_up.request_stop();
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(ran_afresh) << "the next caller joined the run that threw";
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace service
