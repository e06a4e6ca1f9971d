// Runs one task per item, each at once on a thread of its own, and waits for
// all of them. Threads come from the shared worker pool, so a fan-out does not
// pay for starting a thread per backend on every call.
#pragma once

#include <latch>
#include <vector>

#include "pkg/base/worker_pool.h"

namespace service {

template <typename Item, typename Fn>
void FanOut(const std::vector<Item>& items, Fn fn) {
  std::latch done(static_cast<std::ptrdiff_t>(items.size()));
  for (const Item& item : items) {
    base::WorkerPool::Shared().Run([&fn, &item, &done] {
      fn(item);
      done.count_down();
    });
  }
  done.wait();  // every task has ended, so the references it holds stay valid
}

}  // namespace service
