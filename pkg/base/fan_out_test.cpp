#include "pkg/base/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FanOutTest, EveryTaskRunsOnceWithTheCallersContext) {
  std::stop_source stop;
  const CallContext context{.caller = ":1.7", .uid = 1000, .access = CallAccess::kOpen, .stop = stop.get_token()};
  const CallScope scope(&context);
  std::vector<int> items(40);
  std::iota(items.begin(), items.end(), 0);
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> with_context{0};
  FanOut(items, [&](int item) {
    if (CurrentCall() == &context) ++with_context;
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    seen.push_back(item);
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, items);
  EXPECT_EQ(with_context, 40);
  EXPECT_EQ(CurrentCall(), &context);
}

// With every task thread busy, and fan-outs nested in each other, a fan-out
// still ends: its caller runs the tasks that no worker takes.
TEST(FanOutTest, AFullPoolNeitherBlocksNorDeadlocksNestedFanOuts) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> blocked{0};
  for (std::size_t i = 0; i < WorkerPool::kTaskThreads; ++i) {
    WorkerPool::Tasks().Run([&] {
      ++blocked;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  for (int i = 0; i < 500 && blocked < WorkerPool::kTaskThreads; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, WorkerPool::kTaskThreads);

  std::atomic<int> leaves{0};
  const std::vector<int> outer = {1, 2, 3};
  FanOut(outer, [&](int) { FanOut(std::vector<int>{1, 2}, [&](int) { ++leaves; }); });
  EXPECT_EQ(leaves, 6);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(FanOutTest, TheFirstExceptionComesBackAfterEveryTaskEnded) {
  std::atomic<int> ended{0};
  const std::vector<int> items = {0, 1, 2, 3};
  EXPECT_THROW(FanOut(items,
                      [&](int i) {
                        std::this_thread::sleep_for(5ms);
                        ++ended;
                        if (i == 2) throw std::runtime_error("task failed");
                      }),
               std::runtime_error);
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace base
