// The poller's view of the system daemon, over the bus client: its update
// list, whether it runs an update operation, and its operating-system status.
#pragma once

#include <chrono>
#include <memory>

#include "internal/adapter/poller/ports.h"
#include "pkg/bus/connection.h"
#include "pkg/storeapi/client/client.h"

namespace poller {

// How long the system daemon's clients wait for the system bus when they are
// built. A working bus answers a new client within milliseconds, even while
// many sessions start at once; one that takes the connection and has not
// answered by then counts as no system bus. The per-user daemon builds its
// poller before it takes its name, so this is also how long such a bus holds
// up its start-up, and a caller that started it through bus activation
// (waiting 25 s by default) keeps most of its time.
inline constexpr std::chrono::seconds kSystemBusConnectTimeout{5};

// The process's shared system-bus connection, within kSystemBusConnectTimeout:
// "connecting to bus: %w" when there is no system bus or it does not answer.
base::Result<std::shared_ptr<bus::Connection>> ConnectSystemBus();

class SystemRemote : public RemoteCheckUpdater, public RemoteBusyChecker {
 public:
  // `client` may be null (no system bus): no updates, never busy.
  explicit SystemRemote(std::unique_ptr<storeapi::SystemClient> client);

  base::Result<std::vector<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) override;
  // True when the system daemon lists an operation of type "update"; false
  // when it lists none or cannot be asked.
  bool UpdateInProgress(std::stop_token stop) override;
  // Ends the client's signal subscription; the connection stays open.
  base::Result<void> Close();

 private:
  const std::unique_ptr<storeapi::SystemClient> client_;
};

// A SystemRemote on `system_bus`; one without client when there is none.
std::unique_ptr<SystemRemote> NewSystemRemote(std::shared_ptr<bus::Connection> system_bus);

// The system daemon's operating-system status, through its OS interface.
class SystemOSStatus : public RemoteOSStatuser {
 public:
  explicit SystemOSStatus(std::unique_ptr<storeapi::SystemOSClient> client) : client_(std::move(client)) {}
  base::Result<storeapi::OSStatus> Status(std::stop_token stop) override { return client_->Status(stop); }

 private:
  const std::unique_ptr<storeapi::SystemOSClient> client_;
};

}  // namespace poller
