// Runs one task per item at once and waits for all of them, on the shared
// pool of fan-out tasks (WorkerPool::Tasks()).
//
// The calling thread takes part: it offers the other tasks to the pool, then
// runs whatever task no worker has taken yet, and only then waits for the
// tasks that workers run. So a fan-out never waits for a free worker: when
// the pool is full (or a fan-out runs inside another), the caller runs the
// tasks one after the other. The call context of the caller (call_context.h)
// is current while each task runs, on whichever thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/call_context.h"
#include "pkg/base/worker_pool.h"

namespace base {

namespace fan_out_detail {

// What the caller and the workers share. Workers may find it after the
// fan-out has returned (a task taken by the caller meanwhile): they only
// look at `next`, which tells them that nothing is left.
struct Progress {
  std::atomic<std::size_t> next{0};  // the first item not yet taken
  std::mutex mu;                     // guards ended and first_exception
  std::condition_variable cv;
  std::size_t ended = 0;
  std::exception_ptr first_exception;
};

}  // namespace fan_out_detail

// A task that throws does not take the process down on a pool thread: the
// first exception is carried back and rethrown on the calling thread once
// every task has ended, so an operation's work still fails as a whole. The
// caller then holds the only reference to it.
template <typename Item, typename Fn>
void FanOut(const std::vector<Item>& items, Fn fn) {
  const std::size_t count = items.size();
  if (count == 0) return;
  auto progress = std::make_shared<fan_out_detail::Progress>();
  const CallContext* context = CurrentCall();

  // Takes and runs items until none is left. The references to items, fn and
  // context are used only for an item taken, whose end the caller waits for.
  auto work = [progress, count, &items, &fn, context] {
    for (;;) {
      const std::size_t i = progress->next.fetch_add(1);
      if (i >= count) return;
      std::exception_ptr failure;
      try {
        const CallScope scope(context);
        fn(items[i]);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(progress->mu);
      // Moved, under the lock, to where the caller takes it: a reference
      // some other thread dropped later could end the exception while the
      // caller's handler still reads it.
      if (failure && !progress->first_exception) progress->first_exception = std::move(failure);
      failure = nullptr;
      if (++progress->ended == count) progress->cv.notify_all();
    }
  };
  for (std::size_t i = 1; i < count; ++i) WorkerPool::Tasks().Run(work);
  work();
  std::exception_ptr failure;
  {
    std::unique_lock lock(progress->mu);
    progress->cv.wait(lock, [&] { return progress->ended == count; });
    // Taken out, not copied: queued copies of `work` keep `progress` alive.
    failure = std::move(progress->first_exception);
    progress->first_exception = nullptr;
  }
  if (failure) std::rethrow_exception(std::move(failure));
}

}  // namespace base
