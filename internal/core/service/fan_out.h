// Runs one task per item, each at once on a thread of its own, and waits for
// all of them. Threads come from the shared worker pool, so a fan-out does not
// pay for starting a thread per backend on every call.
#pragma once

#include <exception>
#include <latch>
#include <mutex>
#include <vector>

#include "pkg/base/worker_pool.h"

namespace service {

// A task that throws does not take the process down on a pool thread: the
// first exception is carried back and rethrown on the calling thread once
// every task has ended, so an operation's work still fails as a whole.
template <typename Item, typename Fn>
void FanOut(const std::vector<Item>& items, Fn fn) {
  std::latch done(static_cast<std::ptrdiff_t>(items.size()));
  std::mutex mu;  // guards first_exception
  std::exception_ptr first_exception;
  auto record = [&mu, &first_exception] {
    std::lock_guard lock(mu);
    if (!first_exception) first_exception = std::current_exception();
  };
  for (const Item& item : items) {
    try {
      base::WorkerPool::Shared().Run([&fn, &item, &done, &record] {
        try {
          fn(item);
        } catch (...) {
          record();
        }
        done.count_down();
      });
    } catch (...) {  // no thread for this task: it counts as ended, with the failure kept
      record();
      done.count_down();
    }
  }
  done.wait();  // every task has ended, so the references it holds stay valid
  if (first_exception) std::rethrow_exception(first_exception);
}

}  // namespace service
