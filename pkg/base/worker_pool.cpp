#include "pkg/base/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace base {

struct WorkerPool::Worker {
  std::condition_variable cv;
  std::function<void()> job;  // set by Run while the worker is idle
};

WorkerPool& WorkerPool::Shared() {
  static auto* pool = new WorkerPool(kIdleTimeout, kMaxIdle);
  return *pool;
}

void WorkerPool::Run(std::function<void()> job) {
  if (!job) return;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
      return;
    }
  }
  std::thread([this, first = std::move(job)]() mutable { WorkerMain(std::move(first)); }).detach();
}

std::size_t WorkerPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void WorkerPool::WorkerMain(std::function<void()> first) {
  std::function<void()> job = std::move(first);
  Worker self;
  for (;;) {
    job();
    job = nullptr;  // drop what the job holds (a connection, a message) before waiting

    std::unique_lock lock(mu_);
    if (idle_.size() >= max_idle_) return;
    idle_.push_back(&self);
    // Run hands over a job and takes the worker off the idle list in one step.
    const bool got_job = self.cv.wait_for(lock, idle_timeout_, [&] { return static_cast<bool>(self.job); });
    if (!got_job) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      return;
    }
    job = std::move(self.job);
    self.job = nullptr;
  }
}

}  // namespace base
