// A bounded queue of received signals between the connection's loop thread
// (producer) and one or more consumer threads.
//
// The loop thread never waits on a consumer: a signal that arrives while the
// queue is full is dropped and counted (Dropped()). Close() ends the queue;
// consumers still receive the signals queued before it, then Pop gives nullopt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "pkg/bus/message.h"

namespace bus {

class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity);
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Adds a signal; false (and nothing queued) when the queue is full or closed.
  bool Push(Message m);

  // Waits for the next signal. nullopt once the queue is closed and empty, or when `stop` is signalled.
  std::optional<Message> Pop(std::stop_token stop = {});
  // As Pop, waiting at most `timeout`.
  std::optional<Message> PopFor(std::chrono::milliseconds timeout);

  // Ends the queue and wakes all waiting consumers. Idempotent.
  void Close();
  bool IsClosed() const;

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const;
  // Number of signals dropped because the queue was full.
  std::uint64_t Dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_, closed_, dropped_
  std::condition_variable_any cv_;
  std::deque<Message> items_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace bus
