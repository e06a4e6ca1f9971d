// The operating-system image service of the system daemon.
//
// Status and the upgrade check go straight to the OS manager. Upgrade,
// rollback and channel switch become operations of the OS registry (its own,
// apart from the store's), and at most one of them is pending or running at a
// time: the busy check and the registration of the new operation are one
// step, so two requests arriving together cannot both pass.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/core/port/os_facade.h"
#include "internal/core/port/os_manager.h"
#include "internal/core/service/operations.h"

namespace service {

class OSService final : public port::OSFacade {
 public:
  // Neither pointer is owned; both outlive the service.
  OSService(port::OSManager* mgr, Operations* ops);

  base::Result<storeapi::OSStatus> Status(std::stop_token stop) override;
  base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) override;
  base::Result<port::OpID> Upgrade(std::stop_token stop) override;
  base::Result<port::OpID> Rollback(std::stop_token stop) override;
  // Switches to the channel's tag of the booted image. Refuses a channel that
  // is not "stable", "beta" or "canary" and a system whose booted image is unknown.
  base::Result<port::OpID> SwitchChannel(std::stop_token stop, const std::string& channel) override;

 private:
  using ManagerWork = std::function<base::Result<void>(std::stop_token, const std::string& op_id)>;

  // True while an OS operation is pending or running.
  bool OSBusy() const;
  // Registers an operation of `type` unless one is in progress, and runs `work` under `stop`.
  base::Result<port::OpID> StartOperation(std::stop_token stop, const storeapi::OperationType& type, ManagerWork work);

  port::OSManager* const mgr_;
  Operations* const ops_;
  std::mutex begin_mu_;  // makes the busy check and the registration one step
};

}  // namespace service
