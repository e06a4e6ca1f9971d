/*
 * Drives WorkerPool with jobs that block or throw, to check its bound on threads, its queue and
 * its handling of failures. A Gate's jobs note their id and thread before they block, so a test
 * can see how many run at once and release them together.
 */
#include "pkg/base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/patience.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits, polling, until `done` holds or a minute has passed.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  // Asks once more, so a condition that came true during the last sleep still counts.
  return done();
}

// Jobs that record their start and then wait until the gate opens.
class Gate {
 public:
  // The job keeps a pointer to the gate, which must live until its jobs have ended.
  std::function<void()> Job(int id) {
    return [this, id] {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      threads_.insert(std::this_thread::get_id());
      // WaitStarted and the blocked jobs share cv_, so all are woken and each checks its own
      // condition.
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    };
  }
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing_support::kPatience, [&] { return started_.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  std::set<std::thread::id> threads_;
  bool open_ = false;
};

TEST(WorkerPoolTest, JobsBeyondTheBoundWaitForTheSameThreads) {
  WorkerPool pool("test", 3, 200ms);
  Gate gate;
  for (int i = 0; i < 10; ++i) pool.Run(gate.Job(i));
  ASSERT_TRUE(gate.WaitStarted(3));
  EXPECT_LE(pool.Threads(), 3u);
  // Three of the ten jobs are held at the gate, which leaves seven in the queue.
  EXPECT_EQ(pool.Queued(), 7u);
  gate.Open();
  ASSERT_TRUE(gate.WaitStarted(10));
  std::vector<int> started = gate.Started();
  // The workers reach the gate's lock in no fixed order, so the ids are compared sorted.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_LE(gate.Threads(), 3u);
  // Idle workers end.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
}

TEST(WorkerPoolTest, AJobThatThrowsIsLoggedAndTheWorkerCarriesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  const Logger logger(LogLevel::kInfo, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // With a single worker the jobs run one after another, so once the third has run both failures
  // have been logged.
  WorkerPool pool("test", 1, 200ms, &logger);
  std::atomic<int> ran{0};
  pool.Run([] { throw std::runtime_error("boom"); });
  // Not a std::exception, so there is no text to log and a fixed one stands in.
  pool.Run([] { throw 42; });
  pool.Run([&] { ++ran; });
  pool.Run(nullptr);  // ignored
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"worker job failed\" pool=test error=boom"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("error=\"unknown exception\""), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace base
