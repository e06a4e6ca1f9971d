// The poller's view of the system daemon, over the bus client: its update
// list, whether it runs an update operation, and its operating-system status.
#pragma once

#include <memory>

#include "internal/adapter/poller/ports.h"
#include "pkg/storeapi/client/client.h"

namespace poller {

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

// A SystemRemote on the shared system-bus connection; one without client when
// the system bus cannot be reached.
std::unique_ptr<SystemRemote> NewSystemRemote();

// The system daemon's operating-system status, through its OS interface.
class SystemOSStatus : public RemoteOSStatuser {
 public:
  explicit SystemOSStatus(std::unique_ptr<storeapi::SystemOSClient> client) : client_(std::move(client)) {}
  base::Result<storeapi::OSStatus> Status(std::stop_token stop) override { return client_->Status(stop); }

 private:
  const std::unique_ptr<storeapi::SystemOSClient> client_;
};

}  // namespace poller
