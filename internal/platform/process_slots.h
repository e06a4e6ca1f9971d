// A bound on the child processes a daemon runs at once. Callers wait for a
// free slot in the order they arrived; a waiter whose stop token fires, or
// whose deadline passes, leaves the line at once.
//
// The runner (process.h) takes one slot of Shared() for each child from
// before its start until it has been reaped, so a flood of calls that each
// run a tool cannot exhaust the machine's processes; the waiting happens on
// the caller's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform {

inline constexpr std::size_t kMaxConcurrentProcesses = 32;

class ProcessSlots {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kAcquired, kCanceled, kTimedOut };

  explicit ProcessSlots(std::size_t capacity) : free_(capacity) {}
  ProcessSlots(const ProcessSlots&) = delete;
  ProcessSlots& operator=(const ProcessSlots&) = delete;

  // Waits for a slot; kCanceled when `stop` fires first, kTimedOut when
  // `deadline` passes first. Only kAcquired must be followed by Release.
  Outcome Acquire(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt);
  void Release();

  // The slots every child of this process shares.
  static ProcessSlots& Shared();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t free_;
  std::list<int> line_;  // one entry per waiter, in order of arrival
};

// Holds one acquired slot until destroyed.
class ProcessSlot {
 public:
  explicit ProcessSlot(ProcessSlots& slots) : slots_(&slots) {}
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;
  ~ProcessSlot() { slots_->Release(); }

 private:
  ProcessSlots* slots_;
};

}  // namespace platform
