/*
 * Answers the poller's questions about the system daemon by forwarding them to a bus client, with
 * neutral answers when there is no client. ConnectSystemBus obtains the connection and
 * NewSystemRemote builds the client on it.
 */
#include "internal/adapter/poller/system_remote.h"

namespace poller {

SystemRemote::SystemRemote(std::unique_ptr<storeapi::SystemClient> client) : client_(std::move(client)) {}

base::Result<std::vector<storeapi::UpdateInfo>> SystemRemote::CheckUpdates(std::stop_token stop) {
  if (!client_) return std::vector<storeapi::UpdateInfo>{};
  return client_->CheckUpdates(stop);
}

bool SystemRemote::UpdateInProgress(std::stop_token stop) {
  if (!client_) return false;
  auto ops = client_->ListActiveOperations(stop);
  // A failed call looks the same as an idle daemon to the caller, whereas CheckUpdates passes its
  // error on.
  if (!ops) return false;
  for (const storeapi::Operation& op : *ops) {
    // The state is not examined, so a listed update counts even while pending.
    if (op.Type == storeapi::kOpUpdate) return true;
  }
  return false;
}

base::Result<void> SystemRemote::Close() {
  if (!client_) return base::Ok();
  return client_->Close();
}

base::Result<std::shared_ptr<bus::Connection>> ConnectSystemBus() {
  auto conn = bus::Shared(bus::BusKind::kSystem, kSystemBusConnectTimeout);
  if (!conn) return base::Fail(base::Wrap("connecting to bus", conn.error()));
  return conn;
}

std::unique_ptr<SystemRemote> NewSystemRemote(std::shared_ptr<bus::Connection> system_bus) {
  if (!system_bus) return std::make_unique<SystemRemote>(nullptr);
  return std::make_unique<SystemRemote>(
      std::make_unique<storeapi::SystemClient>(storeapi::SystemStoreTarget(), std::move(system_bus)));
}

}  // namespace poller
