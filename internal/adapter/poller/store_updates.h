// The daemon's own store as the poller's check updater and busy checker.
#pragma once

#include <functional>
#include <utility>

#include "internal/adapter/poller/ports.h"
#include "internal/core/port/store_facade.h"

namespace poller {

class StoreUpdates : public CheckUpdater, public BusyChecker {
 public:
  // `update_in_progress` tells whether an update operation of the store is
  // pending or running (the store's own registry knows).
  StoreUpdates(port::StoreFacade& store, std::function<bool()> update_in_progress)
      : store_(store), update_in_progress_(std::move(update_in_progress)) {}

  base::Result<void> Refresh(std::stop_token stop) override { return store_.Refresh(stop); }
  base::Result<std::vector<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) override {
    return store_.CheckUpdates(stop).value_or(std::vector<storeapi::UpdateInfo>{});
  }
  base::Result<std::string> ApplyAllUpdates(std::stop_token stop) override { return store_.ApplyAllUpdates(stop); }
  bool UpdateInProgress() override { return update_in_progress_(); }

 private:
  port::StoreFacade& store_;
  const std::function<bool()> update_in_progress_;
};

}  // namespace poller
