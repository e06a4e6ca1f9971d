// A gate for the work of a fake: while the test keeps it closed, whatever
// passes it waits, and the test can wait until so many wait at once. Open,
// it lets everything through.
//
//   fake.gate.Close();
//   ... start calls that reach the fake ...
//   ASSERT_TRUE(fake.gate.Waiting(4));   // all four in at once
//   fake.gate.Open();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "testing/patience.h"

namespace testing_support {

class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Goes on at once while open; else when the gate opens, or when the test's
  // patience has run out should it never open.
  void Pass() {
    std::unique_lock lock(mu_);
    if (!closed_) return;
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return !closed_; });
    --waiting_;
    cv_.notify_all();
  }
  // Whether `n` come to wait at the gate at once (0: all have gone on)
  // within the test's patience.
  bool Waiting(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ == n; });
  }

 private:
  std::mutex mu_;  // guards closed_ and waiting_
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace testing_support
