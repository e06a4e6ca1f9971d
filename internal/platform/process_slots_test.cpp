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

// Waits until `n` callers stand in line.
bool LineReaches(ProcessSlots& slots, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (slots.Waiting() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
    ASSERT_TRUE(LineReaches(slots, i + 1));  // each is in line before the next comes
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
  ASSERT_TRUE(LineReaches(slots, 1));
  auto next = std::async(std::launch::async, [&] { return slots.Acquire({}); });
  ASSERT_TRUE(LineReaches(slots, 2));

  const auto asked = std::chrono::steady_clock::now();
  cancel.request_stop();
  ASSERT_EQ(cancelled.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), Outcome::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "a cancelled waiter leaves at once, not when a slot frees";

  EXPECT_EQ(slots.Acquire({}, std::chrono::steady_clock::now() + 50ms), Outcome::kTimedOut);

  slots.Release();
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(next.get(), Outcome::kAcquired);
  slots.Release();
  EXPECT_EQ(slots.Acquire({}, std::chrono::steady_clock::now()), Outcome::kAcquired) << "a free slot needs no wait";
}

// Open calls take only the open share, each user only its part of it; the
// daemon's own and guarded work may take any free slot, and a waiter whose
// share is used up does not hold up those behind it.
TEST(ProcessSlotsTest, SharesKeepSlotsForGuardedWorkAndOtherUsers) {
  ProcessSlots slots(SlotShares{.total = 4, .open = 3, .per_user = 2});
  const SlotClaim alice{.open = true, .uid = 1000};
  const SlotClaim bob{.open = true, .uid = 1001};
  const SlotClaim carol{.open = true, .uid = 1002};
  const SlotClaim guarded{};
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };

  ASSERT_EQ(slots.Acquire({}, soon(), alice), Outcome::kAcquired);
  ASSERT_EQ(slots.Acquire({}, soon(), alice), Outcome::kAcquired);
  auto alice_waits = std::async(std::launch::async, [&] { return slots.Acquire({}, std::nullopt, alice); });
  ASSERT_TRUE(LineReaches(slots, 1));  // in line before the others
  EXPECT_EQ(slots.Acquire({}, soon(), bob), Outcome::kAcquired) << "another user passes the one at her share";
  EXPECT_EQ(slots.Acquire({}, soon(), carol), Outcome::kTimedOut) << "the open share is used up";
  EXPECT_EQ(slots.Acquire({}, soon(), guarded), Outcome::kAcquired) << "guarded work takes the slot kept for it";
  EXPECT_EQ(slots.Acquire({}, soon(), guarded), Outcome::kTimedOut) << "every slot is taken";

  slots.Release(alice);
  ASSERT_EQ(alice_waits.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(alice_waits.get(), Outcome::kAcquired);
  slots.Release(bob);
  EXPECT_EQ(slots.Acquire({}, soon(), carol), Outcome::kAcquired);
}

}  // namespace
}  // namespace platform
