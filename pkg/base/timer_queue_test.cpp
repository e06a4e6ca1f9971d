/*
 * Runs the timer queue with real delays, to show that callbacks follow their deadlines and that
 * destruction does not wait for pending ones.
 */
#include "pkg/base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueueTest, RunsCallbacksInDeadlineOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  {
    TimerQueue q;
    q.After(60ms, [&] { std::lock_guard l(mu); order.push_back(3); ++done; });
    q.After(20ms, [&] { std::lock_guard l(mu); order.push_back(1); ++done; });
    q.After(40ms, [&] { std::lock_guard l(mu); order.push_back(2); ++done; });
    // Gives up after 12000 waits of 5 ms, one minute.
    for (int i = 0; i < 12000 && done < 3; ++i) std::this_thread::sleep_for(5ms);
  }
  // The queue's destructor has joined its thread, so order can be read without the lock.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueueTest, DestructionDropsPendingCallbacks) {
  std::atomic<bool> ran{false};
  {
    TimerQueue q;
    q.After(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace base
