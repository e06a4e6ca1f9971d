// An operation emitter for tests that keeps every progress report.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "internal/core/port/emitter.h"

namespace testing_support {

// One EmitProgress call with its arguments. Equality is memberwise and compares `fraction`
// exactly, so expected values must be the very doubles that were reported.
struct Progress {
  std::string op_id;
  double fraction = -1;
  std::string message;
  bool operator==(const Progress&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Progress& p) {
  return os << "{" << p.op_id << ", " << p.fraction << ", \"" << p.message << "\"}";
}

// Keeps progress reports in order of arrival and drops the other kinds of event. The mutex lets
// operations report from other threads while the test reads.
class RecordingEmitter : public port::OperationEmitter {
 public:
  void EmitCompleted(const std::string&, bool, const std::string&) override {}
  void EmitLicenseRequired(const std::string&, const std::string&, const std::vector<std::string>&) override {}
  void EmitProgress(const std::string& op_id, double fraction, const std::string& message) override {
    std::lock_guard lock(mu_);
    progress_.push_back({op_id, fraction, message});
  }
  void EmitUpdatesAvailable(std::uint32_t) override {}

  // Returns a copy made under the lock, so the caller can walk through it while more reports
  // arrive.
  std::vector<Progress> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Progress> progress_;
};

}  // namespace testing_support
