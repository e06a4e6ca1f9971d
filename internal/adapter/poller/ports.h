// What the update poller needs from the rest of a daemon. Each port may be
// absent (null) in a given daemon; the start-up routine fills PollerConfig.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace poller {

class Clock;

// Id of a desktop notice; 0 means that none is shown.
using NotificationID = std::uint32_t;

// The daemon's own store: refresh, check and apply all updates.
class CheckUpdater {
 public:
  virtual ~CheckUpdater() = default;
  virtual base::Result<void> Refresh(std::stop_token stop) = 0;
  virtual base::Result<std::vector<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) = 0;
  // The id of the all-updates operation it started.
  virtual base::Result<std::string> ApplyAllUpdates(std::stop_token stop) = 0;
};

// The update list of the system daemon (per-user daemon only).
class RemoteCheckUpdater {
 public:
  virtual ~RemoteCheckUpdater() = default;
  virtual base::Result<std::vector<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) = 0;
};

// Operating-system upgrade check and staging (system daemon only).
class OSUpgrader {
 public:
  virtual ~OSUpgrader() = default;
  virtual base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) = 0;
  virtual base::Result<std::string> Upgrade(std::stop_token stop) = 0;
};

// The system daemon's operating-system status (per-user daemon only).
class RemoteOSStatuser {
 public:
  virtual ~RemoteOSStatuser() = default;
  virtual base::Result<storeapi::OSStatus> Status(std::stop_token stop) = 0;
};

// Whether an update operation of this daemon is pending or running.
class BusyChecker {
 public:
  virtual ~BusyChecker() = default;
  virtual bool UpdateInProgress() = 0;
};

// Whether an update operation of the system daemon is pending or running.
class RemoteBusyChecker {
 public:
  virtual ~RemoteBusyChecker() = default;
  virtual bool UpdateInProgress(std::stop_token stop) = 0;
};

// Shows, replaces (a non-zero id to replace) and closes desktop notices.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Result<NotificationID> NotifyUpdates(std::stop_token stop, const storeapi::Scope& scope,
                                                     const std::vector<storeapi::UpdateInfo>& updates,
                                                     NotificationID replaces) = 0;
  virtual base::Result<NotificationID> NotifyOS(std::stop_token stop, const storeapi::OSStatus& status,
                                                NotificationID replaces) = 0;
  virtual base::Result<void> Close(std::stop_token stop, NotificationID id) = 0;
};

// Everything a poller is built with. The ports are not owned and must outlive it.
struct PollerConfig {
  CheckUpdater* check_updater = nullptr;
  RemoteCheckUpdater* remote_check_updater = nullptr;
  OSUpgrader* os_upgrader = nullptr;
  RemoteOSStatuser* remote_os_statuser = nullptr;
  Notifier* notifier = nullptr;
  BusyChecker* busy_checker = nullptr;
  RemoteBusyChecker* remote_busy_checker = nullptr;
  storeapi::Scope scope;
  const base::Logger* logger = nullptr;  // null: the default logger (standard error, info)
  std::chrono::nanoseconds interval{0};
  bool auto_update = false;
  std::string cron;  // empty for none
  bool os_check = false;
  bool os_auto = false;
  Clock* clock = nullptr;  // null: the real clocks
};

}  // namespace poller
