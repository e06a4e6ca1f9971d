// Runs one task per item, all at once, and waits for all of them. The last
// task runs on the calling thread and the others on threads of the shared
// worker pool, so a fan-out neither pays for starting a thread per backend nor
// holds one more thread than it has tasks while it waits.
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
  auto run = [&fn, &done, &record](const Item& item) {
    try {
      fn(item);
    } catch (...) {
      record();
    }
    done.count_down();
  };
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const Item& item = items[i];
    try {
      base::WorkerPool::Shared().Run([&run, &item] { run(item); });
    } catch (...) {  // no thread for this task: it counts as ended, with the failure kept
      record();
      done.count_down();
    }
  }
  if (!items.empty()) run(items.back());
  done.wait();  // every task has ended, so the references it holds stay valid
  if (first_exception) std::rethrow_exception(first_exception);
}

}  // namespace service
