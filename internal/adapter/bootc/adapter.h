// The OS manager over the bootc command: status, upgrade check, and the
// upgrade, channel switch and rollback of the booted image.
//
// The changing commands stream their output (standard error merged) as
// progress of the operation: 0.05 with the step's label once bootc runs, then
// each non-empty line (trimmed) 0.05 higher, up to 0.9. A failed command ends
// with its last five lines. bootc runs without a process group of its own;
// a signalled stop token kills the process.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "internal/core/port/emitter.h"
#include "internal/core/port/os_manager.h"

namespace bootc {

class Adapter final : public port::OSManager {
 public:
  // `emitter` (not owned, may be null) receives the progress of the operations;
  // `program` is looked up on PATH when it has no "/".
  explicit Adapter(port::OperationEmitter* emitter, std::string program = "bootc");

  base::Result<storeapi::OSStatus> Status(std::stop_token stop) override;
  // Also reports an update when "bootc upgrade --check" says "Update available"
  // before bootc's status shows a cached one.
  base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) override;
  base::Result<void> Upgrade(std::stop_token stop, const std::string& op_id) override;
  base::Result<void> Switch(std::stop_token stop, const std::string& op_id, const std::string& target) override;
  // Fails with port::ErrNoRollbackDeployment when bootc has no rollback deployment.
  base::Result<void> Rollback(std::stop_token stop, const std::string& op_id) override;

  // True when bootc is on PATH and "bootc status" succeeds.
  bool Available(std::stop_token stop);

 private:
  base::Result<void> RunStreaming(std::stop_token stop, const std::string& op_id, const std::string& label,
                                  const std::vector<std::string>& args);
  void Report(const std::string& op_id, double fraction, const std::string& message) const;

  port::OperationEmitter* const emitter_;
  const std::string program_;
};

std::unique_ptr<Adapter> New(port::OperationEmitter* emitter);

}  // namespace bootc
