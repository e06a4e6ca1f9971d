// The update poller of the system daemon: the store's updates and the
// operating-system image, without notifications and without a remote.
#include <optional>
#include <thread>

#include "cmd/brockhold/startup.h"
#include "internal/adapter/poller/poller.h"
#include "internal/adapter/poller/store_updates.h"
#include "internal/platform/duration.h"

namespace brockhold {

namespace {

// The OS service as the poller's upgrade check and staging.
class OSUpgrades final : public poller::OSUpgrader {
 public:
  explicit OSUpgrades(service::OSService& os) : os_(os) {}
  base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) override { return os_.CheckUpgrade(stop); }
  base::Result<std::string> Upgrade(std::stop_token stop) override { return os_.Upgrade(stop); }

 private:
  service::OSService& os_;
};

std::optional<std::chrono::nanoseconds> PollerInterval(const storeapi::DaemonSettings& settings) {
  auto interval = platform::ParseDuration(settings.Poller.Interval);
  if (!interval || *interval <= std::chrono::nanoseconds(0)) return std::nullopt;
  return *interval;
}

}  // namespace

void StartPoller(std::stop_token stop, const base::Logger& logger, service::Store& store, service::OSService& os,
                 const storeapi::DaemonSettings& settings) {
  const std::optional<std::chrono::nanoseconds> interval = PollerInterval(settings);
  if (!interval) {
    // No poller and no settings callback: later settings changes reach the
    // backends' policies but no poller.
    logger.Info("poller disabled");
    return;
  }

  // Everything built here lives until the process ends.
  auto* updates = new poller::StoreUpdates(store, [&store] { return store.UpdateInProgress(); });
  auto* os_upgrades = new OSUpgrades(os);
  auto built = poller::Poller::New({.check_updater = updates,
                                    .remote_check_updater = nullptr,
                                    .os_upgrader = os_upgrades,
                                    .remote_os_statuser = nullptr,
                                    .notifier = nullptr,
                                    .busy_checker = updates,
                                    .remote_busy_checker = nullptr,
                                    .scope = storeapi::kScopeSystem,
                                    .logger = &logger,
                                    .interval = *interval,
                                    .auto_update = settings.Updates.Auto,
                                    .cron = settings.Updates.Cron,
                                    .os_check = settings.OS.Check,
                                    .os_auto = settings.OS.Auto});
  if (!built) {
    logger.Warn("poller config invalid; running without poller", {{"error", built.error()}});
    return;
  }
  poller::Poller* p = built->release();
  store.SetSettingsApplier([p, &logger](const storeapi::DaemonSettings& changed) {
    if (auto r = p->Apply(changed); !r) logger.Warn("poller apply failed", {{"error", r.error()}});
  });
  std::thread([p, stop] { p->Run(stop); }).detach();
}

}  // namespace brockhold
