// Threads for short jobs that must each run at once on a thread of their own
// (bus method handlers, fan-outs to backends).
//
// Every job starts at once: on an idle worker when there is one, else on a new
// thread, so no job ever waits for another to finish. A worker whose job is
// done waits a while for the next one before it ends, which spares a burst of
// jobs the cost of starting a thread for each (tens of microseconds).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace base {

class WorkerPool {
 public:
  // How long an idle worker of the shared pool waits for a job, and how many may wait at once.
  static constexpr std::chrono::seconds kIdleTimeout{10};
  static constexpr std::size_t kMaxIdle = 64;

  // The process's pool; never destroyed, so idle workers can outlive main.
  static WorkerPool& Shared();

  // A pool of its own (tests). Destroy it only once IdleCount() is 0 and no job runs.
  WorkerPool(std::chrono::milliseconds idle_timeout, std::size_t max_idle)
      : idle_timeout_(idle_timeout), max_idle_(max_idle) {}

  // Starts `job` on an idle worker or a new thread. Throws std::system_error
  // when a thread is needed and cannot be started.
  void Run(std::function<void()> job);

  // Number of workers waiting for a job (for tests).
  std::size_t IdleCount() const;

 private:
  struct Worker;

  void WorkerMain(std::function<void()> first);

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_idle_;
  mutable std::mutex mu_;        // guards idle_ and every waiting worker's job
  std::vector<Worker*> idle_;    // most recently idle last; each lives on its worker's stack
};

}  // namespace base
