// A fixed number of threads for short jobs (bus method handlers, fan-out
// tasks). Jobs beyond what the threads can take wait in a queue, in order, so
// no caller can raise the number of threads: it is a constant of the process.
//
// Workers start on demand, up to the bound, and a worker that finds no job for
// `idle_timeout` ends, so an idle daemon keeps few threads. A job that throws
// is logged ("worker job failed") and the worker carries on: no job can end
// the process.
//
// A job that waits for another job of the same pool can wait forever once the
// pool is full; fan_out.h shows how to wait safely (the waiter runs the work
// itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/logger.h"

namespace base {

class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdleTimeout{2};
  // The threads of the shared pool of fan-out tasks (Tasks()).
  static constexpr std::size_t kTaskThreads = 32;

  // `logger` may be null (then failures go to standard error); it must outlive the pool.
  WorkerPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout = kIdleTimeout,
             const Logger* logger = nullptr);
  // Queued jobs are dropped; running ones finish on their own (their workers
  // end afterwards).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; a free worker, or a new one while fewer than the bound run,
  // takes it. When no thread can be started the job waits for a running worker.
  void Run(std::function<void()> job);

  // Workers alive, idle ones included, and jobs not yet taken (for tests and figures).
  std::size_t Threads() const;
  std::size_t Queued() const;

  // The process's pool of fan-out tasks; never destroyed.
  static WorkerPool& Tasks();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the workers, which may outlive the pool
};

}  // namespace base
