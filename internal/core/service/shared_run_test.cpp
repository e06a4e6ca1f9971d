#include "internal/core/service/shared_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pkg/base/call_context.h"

namespace service {
namespace {

using namespace std::chrono_literals;

// Waits until `run` has `n` callers.
bool CallersReach(const SharedRun& run, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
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

// The run serves every waiting caller: the tools it starts stop with the run,
// not when the caller whose thread happens to run it leaves the bus.
TEST(SharedRunTest, TheRunOutlivesTheCallWhoseThreadRunsIt) {
  SharedRun shared;
  std::stop_source left;
  const base::CallContext call{.caller = ":1.1", .uid = 1000, .access = base::CallAccess::kOpen,
                               .stop = left.get_token()};
  const base::CallScope scope(&call);
  auto result = shared.Join({}, [&](std::stop_token run_stop) -> base::Result<void> {
    const base::CallContext* current = base::CurrentCall();
    EXPECT_NE(current, nullptr);
    if (current == nullptr) return base::Ok();
    EXPECT_EQ(current->caller, ":1.1");
    EXPECT_EQ(current->access, base::CallAccess::kOpen) << "the run keeps the call's share and time limit";
    left.request_stop();
    EXPECT_FALSE(current->stop.stop_requested());
    EXPECT_FALSE(run_stop.stop_requested());
    return base::Ok();
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(base::CurrentCall(), &call);
}

}  // namespace
}  // namespace service
