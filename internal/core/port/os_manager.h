/*
 * Sets out the calls an operating-system image manager must offer: those that change the system
 * take the op_id they run for and return only success or an error, while the status calls return
 * an OSStatus.
 */
#pragma once

#include <stop_token>
#include <string>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace port {

// The operating-system image manager (system daemon only).
class OSManager {
 public:
  virtual ~OSManager() = default;
  virtual base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) = 0;
  virtual base::Result<void> Rollback(std::stop_token stop, const std::string& op_id) = 0;
  virtual base::Result<storeapi::OSStatus> Status(std::stop_token stop) = 0;
  virtual base::Result<void> Switch(std::stop_token stop, const std::string& op_id, const std::string& target) = 0;
  virtual base::Result<void> Upgrade(std::stop_token stop, const std::string& op_id) = 0;
};

}  // namespace port
