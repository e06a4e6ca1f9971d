/*
 * Checks the queue's order, its drop count, how it drains after closing, and how a blocked
 * consumer is released. The single-threaded cases fix exact results, while the threaded ones are
 * written so that either thread may run first.
 */
#include "pkg/bus/signal_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace bus {
namespace {

Message Sig(std::string member) {
  Message m;
  m.interface = "org.example";
  m.member = std::move(member);
  return m;
}

TEST(SignalQueueTest, KeepsOrder) {
  SignalQueue q(4);
  EXPECT_TRUE(q.Push(Sig("A")));
  EXPECT_TRUE(q.Push(Sig("B")));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop()->member, "A");
  EXPECT_EQ(q.Pop()->member, "B");
}

// C is refused and counted at capacity 2. Popping A frees a slot, so D fits behind B and C never
// reappears.
TEST(SignalQueueTest, DropsWhenFull) {
  SignalQueue q(2);
  EXPECT_TRUE(q.Push(Sig("A")));
  EXPECT_TRUE(q.Push(Sig("B")));
  EXPECT_FALSE(q.Push(Sig("C")));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Pop()->member, "A");
  EXPECT_TRUE(q.Push(Sig("D")));
  EXPECT_EQ(q.Pop()->member, "B");
  EXPECT_EQ(q.Pop()->member, "D");
}

TEST(SignalQueueTest, CloseDrainsThenEnds) {
  SignalQueue q(4);
  q.Push(Sig("A"));
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.IsClosed());
  EXPECT_FALSE(q.Push(Sig("B")));
  EXPECT_EQ(q.Pop()->member, "A");
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(SignalQueueTest, CloseWakesWaitingConsumer) {
  SignalQueue q(4);
  std::thread closer([&] {
    // Gives the main thread time to block in Pop. The expected result is the same if Close happens
    // to run first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Close();
  });
  EXPECT_FALSE(q.Pop().has_value());
  closer.join();
}

TEST(SignalQueueTest, StopTokenEndsWait) {
  SignalQueue q(4);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_FALSE(q.Pop(stop.get_token()).has_value());
  stopper.join();
  // A stop request ends that one wait and leaves the queue open.
  EXPECT_FALSE(q.IsClosed());
}

TEST(SignalQueueTest, PopForTimesOut) {
  SignalQueue q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.PopFor(std::chrono::milliseconds(30)).has_value());
  // The bound sits 5 ms below the timeout, so a slightly early wake-up still passes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST(SignalQueueTest, ProducerAndConsumerThreads) {
  // Room for all 500 messages, so none is dropped however late the consumer runs.
  SignalQueue q(1000);
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) q.Push(Sig("M" + std::to_string(i)));
    q.Close();
  });
  int n = 0;
  while (auto m = q.Pop()) {
    EXPECT_EQ(m->member, "M" + std::to_string(n));
    ++n;
  }
  producer.join();
  EXPECT_EQ(n, 500);
}

}  // namespace
}  // namespace bus
