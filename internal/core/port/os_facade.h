// The operating-system calls that the system daemon's OS bus object makes;
// OSService implements them. An op id result is the id of a newly registered
// operation, returned before the work is done.
#pragma once

#include <stop_token>
#include <string>

#include "internal/core/port/store_facade.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace port {

class OSFacade {
 public:
  virtual ~OSFacade() = default;
  virtual base::Result<storeapi::OSStatus> Status(std::stop_token stop) = 0;
  virtual base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) = 0;
  // The work of the operations runs under `stop`.
  virtual base::Result<OpID> Upgrade(std::stop_token stop) = 0;
  virtual base::Result<OpID> Rollback(std::stop_token stop) = 0;
  virtual base::Result<OpID> SwitchChannel(std::stop_token stop, const std::string& channel) = 0;
};

}  // namespace port
