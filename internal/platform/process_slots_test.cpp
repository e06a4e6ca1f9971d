#include "internal/platform/process_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Outcome = ProcessSlots::Outcome;

TEST(ProcessSlotsTest, WaitersAreServedInOrderOfArrival) {
  ProcessSlots slots(1);
  ASSERT_EQ(slots.Acquire({}), Outcome::kAcquired);

  std::mutex mu;
  std::vector<int> served;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_EQ(slots.Acquire({}), Outcome::kAcquired);
      {
        std::lock_guard lock(mu);
        served.push_back(i);
      }
      slots.Release();
    });
    std::this_thread::sleep_for(30ms);  // so that each is in line before the next
  }
  slots.Release();
  waiters.clear();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ProcessSlotsTest, ACancelledOrLateWaiterLeavesTheLineAndTheNextGoesOn) {
  ProcessSlots slots(1);
  ASSERT_EQ(slots.Acquire({}), Outcome::kAcquired);

  std::stop_source cancel;
  auto cancelled = std::async(std::launch::async, [&] { return slots.Acquire(cancel.get_token()); });
  std::this_thread::sleep_for(30ms);
  auto next = std::async(std::launch::async, [&] { return slots.Acquire({}); });
  std::this_thread::sleep_for(30ms);

  const auto asked = std::chrono::steady_clock::now();
  cancel.request_stop();
  ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), Outcome::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  EXPECT_EQ(slots.Acquire({}, std::chrono::steady_clock::now() + 50ms), Outcome::kTimedOut);

  slots.Release();
  ASSERT_EQ(next.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(next.get(), Outcome::kAcquired);
  slots.Release();
  EXPECT_EQ(slots.Acquire({}, std::chrono::steady_clock::now()), Outcome::kAcquired) << "a free slot needs no wait";
}

}  // namespace
}  // namespace platform
