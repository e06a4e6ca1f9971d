#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace port {

// The sink of operation signals. Called from any thread; no call can fail in
// the caller's eyes.
class OperationEmitter {
 public:
  virtual ~OperationEmitter() = default;
  virtual void EmitCompleted(const std::string& op_id, bool success, const std::string& error) = 0;
  virtual void EmitLicenseRequired(const std::string& op_id, const std::string& backend,
                                   const std::vector<std::string>& packages) = 0;
  virtual void EmitProgress(const std::string& op_id, double fraction, const std::string& message) = 0;
  // Part of the port; nothing in the system calls it.
  virtual void EmitUpdatesAvailable(std::uint32_t count) = 0;
};

}  // namespace port
