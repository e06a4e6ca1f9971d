// An OperationEmitter that records every signal in order, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/port/emitter.h"

namespace service::testutil {

// The emitter fills these fields by position, so their order must match the braced lists it hands
// to Add. Fields a kind has no use for stay false, 0 or empty.
struct Signal {
  std::string kind;  // "progress", "completed", "license", "updates"
  std::string id;
  bool success = false;
  std::string text;  // error text, message or backend
  double fraction = 0;
  std::vector<std::string> packages;
};

class RecordingEmitter : public port::OperationEmitter {
 public:
  void EmitCompleted(const std::string& id, bool success, const std::string& error) override {
    Add({"completed", id, success, error, 0, {}});
  }
  // Stores the backend in `text`, the field that holds the error text for "completed" and the
  // message for "progress".
  void EmitLicenseRequired(const std::string& id, const std::string& backend,
                           const std::vector<std::string>& packages) override {
    Add({"license", id, false, backend, 0, packages});
  }
  void EmitProgress(const std::string& id, double fraction, const std::string& message) override {
    Add({"progress", id, false, message, fraction, {}});
  }
  // An update signal belongs to no operation, so the count takes the id's place: a count of 3 is
  // recorded with id "3".
  void EmitUpdatesAvailable(std::uint32_t count) override { Add({"updates", std::to_string(count), false, "", 0, {}}); }

  std::vector<Signal> Signals() const {
    std::lock_guard lock(mu_);
    return signals_;
  }

  // Waits until a completion signal for `id` arrived; false on time-out.
  bool WaitCompleted(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    // The predicate runs before the first wait, so a completion recorded before this call counts
    // too.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& s : signals_) {
        if (s.kind == "completed" && s.id == id) return true;
      }
      return false;
    });
  }

 private:
  void Add(Signal s) {
    {
      std::lock_guard lock(mu_);
      signals_.push_back(std::move(s));
    }
    // Notified after the lock is released, so a woken waiter need not block on a mutex still held
    // here.
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Signal> signals_;
};

}  // namespace service::testutil
