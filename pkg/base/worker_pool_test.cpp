#include "pkg/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits, polling, until `done` holds or a minute has passed.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Workers touch the pool until they have left it.
    EXPECT_TRUE(Eventually([&] { return pool_.IdleCount() == 0 && running_ == 0; }));
  }

  // A job that records its thread and then waits until the gate opens.
  std::function<void()> GatedJob() {
    return [this] {
      ++running_;
      std::unique_lock lock(mu_);
      threads_.insert(std::this_thread::get_id());
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
    };
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return started_ >= n; })) << "only " << started_ << " started";
  }
  void OpenGate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  WorkerPool pool_{200ms, 4};
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::thread::id> threads_;
  int started_ = 0;
  bool open_ = false;
};

TEST_F(WorkerPoolTest, EveryJobRunsAtOnceOnAThreadOfItsOwn) {
  constexpr int kJobs = 12;  // more than the idle limit: none may wait for another
  for (int i = 0; i < kJobs; ++i) pool_.Run(GatedJob());
  WaitStarted(kJobs);
  EXPECT_EQ(threads_.size(), static_cast<size_t>(kJobs));
  OpenGate();
  ASSERT_TRUE(Eventually([&] { return running_ == 0; }));
  // Only as many as allowed stay for the next jobs, and they go after the idle time.
  EXPECT_TRUE(Eventually([&] { return pool_.IdleCount() == 4; }));
  EXPECT_TRUE(Eventually([&] { return pool_.IdleCount() == 0; }));
}

TEST_F(WorkerPoolTest, IdleWorkersTakeTheNextJobsAndDropWhatTheyHeld) {
  pool_.Run(GatedJob());
  pool_.Run(GatedJob());
  WaitStarted(2);
  const std::set<std::thread::id> first = threads_;
  OpenGate();
  ASSERT_TRUE(Eventually([&] { return pool_.IdleCount() == 2; }));

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<std::thread::id> ran;
  pool_.Run([held = std::move(held), &ran] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(first.count(ran.get_future().get()), 1u);
  EXPECT_TRUE(Eventually([&] { return watch.expired(); })) << "a finished job's captures must be released";
}

TEST_F(WorkerPoolTest, AnEmptyJobIsIgnored) {
  pool_.Run(nullptr);
  EXPECT_EQ(pool_.IdleCount(), 0u);
}

}  // namespace
}  // namespace base
