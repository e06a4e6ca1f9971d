#include "pkg/base/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/patience.h"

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

// Holds every task thread of the shared pool until destroyed, then waits
// until each held job has ended. What the jobs use lives in a state they
// share, as they touch it after the blocker has seen them end.
class FullPool {
 public:
  FullPool() {
    for (std::size_t i = 0; i < WorkerPool::kTaskThreads; ++i) {
      WorkerPool::Tasks().Run([state = state_] {
        std::unique_lock lock(state->mu);
        ++state->held;
        state->cv.notify_all();
        state->cv.wait(lock, [&] { return state->release; });
        ++state->ended;
        state->cv.notify_all();
      });
    }
  }
  ~FullPool() {
    std::unique_lock lock(state_->mu);
    state_->release = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->ended == state_->held; });
  }
  FullPool(const FullPool&) = delete;
  FullPool& operator=(const FullPool&) = delete;

  // Whether every task thread has taken a held job.
  bool Full() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, testing_support::kPatience,
                               [&] { return state_->held == WorkerPool::kTaskThreads; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::size_t held = 0;
    std::size_t ended = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// With every task thread busy, and fan-outs nested in each other, a fan-out
// still ends: its caller runs the tasks that no worker takes.
TEST(FanOutTest, AFullPoolNeitherBlocksNorDeadlocksNestedFanOuts) {
  FullPool full;
  ASSERT_TRUE(full.Full());

  std::atomic<int> leaves{0};
  const std::vector<int> outer = {1, 2, 3};
  FanOut(outer, [&](int) { FanOut(std::vector<int>{1, 2}, [&](int) { ++leaves; }); });
  EXPECT_EQ(leaves, 6);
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

// The caller takes the exception over: once its handler has it, no worker's
// copy of the fan-out holds it, so the handler may read it while a worker
// drops that copy, and it ends with the handler. Here a copy waits in the
// queue of a full pool until after the handler.
TEST(FanOutTest, TheCallerAloneHoldsTheExceptionItCatches) {
  struct Tracked : std::runtime_error {
    explicit Tracked(std::shared_ptr<std::atomic<bool>> destroyed)
        : std::runtime_error("task failed"), destroyed(std::move(destroyed)) {}
    Tracked(const Tracked&) = default;
    ~Tracked() override { *destroyed = true; }
    std::shared_ptr<std::atomic<bool>> destroyed;
  };
  // Outlives the test: before the mend, a worker ended the exception later.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  FullPool full;
  ASSERT_TRUE(full.Full());
  try {
    FanOut(std::vector<int>{0, 1}, [&](int i) {
      if (i == 1) throw Tracked(destroyed);
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_TRUE(*destroyed) << "a queued copy of the fan-out still holds the exception";
}

}  // namespace
}  // namespace base
