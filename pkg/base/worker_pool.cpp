#include "pkg/base/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/base/catching.h"

namespace base {

struct WorkerPool::State {
  std::string name;
  std::size_t max_threads = 0;
  std::chrono::milliseconds idle_timeout{0};
  const Logger* logger = nullptr;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;  // workers alive
  std::size_t idle = 0;     // workers waiting for a job
  bool closed = false;      // the pool is gone: workers end

  void Log(std::string_view what) const {
    static const Logger fallback;
    (logger != nullptr ? *logger : fallback).Error("worker job failed", {{"pool", name}, {"error", what}});
  }

  // Runs one job; an exception is logged, never passed on.
  void RunJob(std::function<void()>& job) const {
    RunCatching(job, [this](std::string_view what) { Log(what); });
  }

  static void WorkerMain(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      const bool got = self->cv.wait_for(lock, self->idle_timeout,
                                         [&] { return self->closed || !self->jobs.empty(); });
      --self->idle;
      if (!got || self->closed) break;
      std::function<void()> job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      self->RunJob(job);
      job = nullptr;  // drop what the job holds (a connection, a message) before waiting
      lock.lock();
    }
    --self->threads;
  }
};

WorkerPool::WorkerPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                       const Logger* logger)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->max_threads = max_threads > 0 ? max_threads : 1;
  state_->idle_timeout = idle_timeout;
  state_->logger = logger;
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
}

WorkerPool& WorkerPool::Tasks() {
  static auto* pool = new WorkerPool("tasks", kTaskThreads);
  return *pool;
}

void WorkerPool::Run(std::function<void()> job) {
  if (!job) return;
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.jobs.push_back(std::move(job));
    // An idle worker takes it; else start one while under the bound.
    if (s.idle >= s.jobs.size() || s.threads >= s.max_threads) {
      s.cv.notify_one();
      return;
    }
    ++s.threads;
  }
  try {
    std::thread([self = state_] { State::WorkerMain(self); }).detach();
  } catch (const std::system_error& e) {
    // The job stays queued for the workers that run; with none, for the next
    // Run that manages to start one.
    std::lock_guard lock(s.mu);
    --s.threads;
    s.Log(std::string("starting worker: ") + e.what());
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

}  // namespace base
