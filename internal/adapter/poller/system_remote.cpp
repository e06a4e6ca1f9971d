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
  if (!ops) return false;
  for (const storeapi::Operation& op : *ops) {
    if (op.Type == storeapi::kOpUpdate) return true;
  }
  return false;
}

base::Result<void> SystemRemote::Close() {
  if (!client_) return base::Ok();
  return client_->Close();
}

std::unique_ptr<SystemRemote> NewSystemRemote() {
  auto client = storeapi::NewSystemClient();
  return std::make_unique<SystemRemote>(client ? std::move(*client) : nullptr);
}

}  // namespace poller
