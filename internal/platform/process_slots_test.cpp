#include "internal/platform/process_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/patience.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Outcome = ProcessSlots::Outcome;
using testing_support::kPatience;

// Waits until `n` callers stand in line.
bool LineReaches(ProcessSlots& slots, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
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

  cancel.request_stop();
  // No slot frees before the release below.
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready) << "a cancelled waiter leaves at once";
  EXPECT_EQ(cancelled.get(), Outcome::kCanceled);

  EXPECT_EQ(slots.Acquire({}, std::chrono::steady_clock::now() + 50ms), Outcome::kTimedOut);

  slots.Release();
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(next.get(), Outcome::kAcquired);
  slots.Release();
  EXPECT_EQ(slots.Acquire({}, std::chrono::steady_clock::now()), Outcome::kAcquired) << "a free slot needs no wait";
}

// Open calls take only the open share, each user only its part of it; the
// daemon's own and guarded work may take any free slot, and a waiter whose
// share is used up does not hold up those behind it.
TEST(ProcessSlotsTest, SharesKeepSlotsForGuardedWorkAndOtherUsers) {
  ProcessSlots slots(SlotShares{.total = 4, .open = 3, .per_user = 2, .per_member = 2});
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
  ASSERT_EQ(alice_waits.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(alice_waits.get(), Outcome::kAcquired);
  slots.Release(bob);
  EXPECT_EQ(slots.Acquire({}, soon(), carol), Outcome::kAcquired);
}

// One member's open calls hold at most the member's part of their user's
// share: a further call of it waits without a slot, while the user's calls of
// other members, in line behind it, take slots at once. Other users' calls of
// the member, and guarded calls, are not held by that part.
TEST(ProcessSlotsTest, OneMembersToolsLeaveSlotsForTheUsersOtherMembers) {
  ProcessSlots slots(SlotShares{.total = 8, .open = 6, .per_user = 4, .per_member = 2});
  const SlotClaim search{.open = true, .uid = 1000, .member = "Search"};
  const SlotClaim listing{.open = true, .uid = 1000, .member = "ListInstalled"};
  const SlotClaim bobs_search{.open = true, .uid = 1001, .member = "Search"};
  const SlotClaim install{.uid = 1000, .member = "Install"};
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };

  ASSERT_EQ(slots.Acquire({}, soon(), search), Outcome::kAcquired);
  ASSERT_EQ(slots.Acquire({}, soon(), search), Outcome::kAcquired);
  auto search_waits = std::async(std::launch::async, [&] { return slots.Acquire({}, std::nullopt, search); });
  ASSERT_TRUE(LineReaches(slots, 1));
  EXPECT_EQ(slots.Acquire({}, soon(), listing), Outcome::kAcquired) << "another member passes the waiting search";
  EXPECT_EQ(slots.Acquire({}, soon(), bobs_search), Outcome::kAcquired) << "another user's search is apart";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slots.Acquire({}, soon(), install), Outcome::kAcquired) << i;
  EXPECT_EQ(search_waits.wait_for(0s), std::future_status::timeout) << "the member's part is used up";

  slots.Release(search);
  ASSERT_EQ(search_waits.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(search_waits.get(), Outcome::kAcquired);
  EXPECT_EQ(slots.Acquire({}, soon(), listing), Outcome::kAcquired) << "the user's share has room for it";
  EXPECT_EQ(slots.Acquire({}, soon(), listing), Outcome::kTimedOut) << "the user's share is used up";
}

// Guarded runs of many users: one user's long line does not hold up another
// user who came later; each user's own waiters keep their order.
TEST(ProcessSlotsTest, WaitersOfDifferentUsersTakeTurns) {
  ProcessSlots slots(SlotShares{.total = 1, .open = 1, .per_user = 1, .per_member = 1});
  const SlotClaim alice{.uid = 1000};
  const SlotClaim bob{.uid = 1001};
  ASSERT_EQ(slots.Acquire({}, std::nullopt, alice), Outcome::kAcquired);

  std::mutex mu;
  std::vector<std::string> served;
  std::vector<std::jthread> waiters;
  auto queue = [&](const SlotClaim& claim, std::string name) {
    waiters.emplace_back([&, claim, name] {
      ASSERT_EQ(slots.Acquire({}, std::nullopt, claim), Outcome::kAcquired);
      {
        std::lock_guard lock(mu);
        served.push_back(name);
      }
      slots.Release(claim);
    });
  };
  for (int i = 1; i <= 4; ++i) {
    queue(alice, "alice" + std::to_string(i));
    ASSERT_TRUE(LineReaches(slots, i));
  }
  queue(bob, "bob");
  ASSERT_TRUE(LineReaches(slots, 5));

  slots.Release(alice);
  waiters.clear();
  EXPECT_EQ(served, (std::vector<std::string>{"alice1", "bob", "alice2", "alice3", "alice4"}));
}

// Root has slots of its own that no one else takes: with every other slot
// held, root's open and guarded claims are served from them (its open ones of
// one member at most the member's part), and its guarded ones take any free
// slot after them, which they give back first.
TEST(ProcessSlotsTest, RootHasSlotsOfItsOwn) {
  ProcessSlots slots(SlotShares{.total = 2, .open = 1, .per_user = 1, .per_member = 1, .root = 2});
  const SlotClaim alice{.open = true, .uid = 1000};
  const SlotClaim bobs_install{.uid = 1001};
  const SlotClaim roots_search{.open = true, .uid = 0, .member = "Search"};
  const SlotClaim roots_install{.uid = 0, .member = "Install"};
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  ASSERT_EQ(slots.Acquire({}, soon(), alice), Outcome::kAcquired);
  ASSERT_EQ(slots.Acquire({}, soon(), bobs_install), Outcome::kAcquired);
  EXPECT_EQ(slots.Acquire({}, soon(), bobs_install), Outcome::kTimedOut) << "every other slot is taken";

  EXPECT_EQ(slots.Acquire({}, soon(), roots_search), Outcome::kAcquired);
  EXPECT_EQ(slots.Acquire({}, soon(), roots_search), Outcome::kTimedOut) << "the member's part of root's own";
  EXPECT_EQ(slots.Acquire({}, soon(), roots_install), Outcome::kAcquired);
  EXPECT_EQ(slots.Acquire({}, soon(), roots_install), Outcome::kTimedOut) << "root's own and the others are taken";
  EXPECT_EQ(slots.Held(), 4u);

  slots.Release(alice);
  EXPECT_EQ(slots.Acquire({}, soon(), roots_install), Outcome::kAcquired) << "a guarded claim goes on to the others";
  auto bob_waits = std::async(std::launch::async, [&] { return slots.Acquire({}, std::nullopt, bobs_install); });
  ASSERT_TRUE(LineReaches(slots, 1));
  slots.Release(roots_install);
  ASSERT_EQ(bob_waits.wait_for(kPatience), std::future_status::ready) << "root gave back its own slot, not the other";
  EXPECT_EQ(bob_waits.get(), Outcome::kAcquired);
  slots.Release(roots_install);
  slots.Release(roots_search);
  EXPECT_EQ(slots.Held(), 2u);
  EXPECT_EQ(slots.Acquire({}, soon(), roots_search), Outcome::kAcquired) << "root's own are free again";
}

// A daemon that serves one user lifts that user's part to the whole open
// share: a waiter held by the per-user part goes on once the shares change,
// and the guarded reserve stays.
TEST(ProcessSlotsTest, OneUserSharesLetTheUserTakeTheWholeOpenShare) {
  ProcessSlots slots(SlotShares{.total = 4, .open = 3, .per_user = 1, .per_member = 1});
  const SlotClaim alice{.open = true, .uid = 1000};
  auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  ASSERT_EQ(slots.Acquire({}, soon(), alice), Outcome::kAcquired);
  auto held = std::async(std::launch::async, [&] { return slots.Acquire({}, std::nullopt, alice); });
  ASSERT_TRUE(LineReaches(slots, 1));

  slots.SetShares(SlotShares{.total = 4, .open = 3, .per_user = 3, .per_member = 3});
  ASSERT_EQ(held.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(held.get(), Outcome::kAcquired);
  EXPECT_EQ(slots.Acquire({}, soon(), alice), Outcome::kAcquired);
  EXPECT_EQ(slots.Acquire({}, soon(), alice), Outcome::kTimedOut) << "the open share is used up";
  EXPECT_EQ(slots.Acquire({}, soon(), SlotClaim{}), Outcome::kAcquired) << "guarded work keeps its slot";
}

}  // namespace
}  // namespace platform
