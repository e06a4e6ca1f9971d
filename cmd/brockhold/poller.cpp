// The update poller of the system daemon: the store's updates and the
// operating-system image, without notifications and without a remote.
#include "cmd/brockhold/startup.h"
#include "internal/adapter/poller/start.h"
#include "internal/adapter/poller/store_updates.h"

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

}  // namespace

void StartPoller(std::stop_token stop, const base::Logger& logger, service::Store& store, service::OSService& os,
                 const storeapi::DaemonSettings& settings) {
  // Without a poller, later settings changes reach the backends' policies only.
  poller::Start(
      stop, logger, settings,
      [&](std::chrono::nanoseconds interval) -> poller::PollerConfig {
        // Built only for a positive interval; lives until the process ends.
        auto* updates = new poller::StoreUpdates(store, [&store] { return store.UpdateInProgress(); });
        auto* os_upgrades = new OSUpgrades(os);
        return {.check_updater = updates,
                .remote_check_updater = nullptr,
                .os_upgrader = os_upgrades,
                .remote_os_statuser = nullptr,
                .notifier = nullptr,
                .busy_checker = updates,
                .remote_busy_checker = nullptr,
                .scope = storeapi::kScopeSystem,
                .logger = &logger,
                .interval = interval,
                .auto_update = settings.Updates.Auto,
                .cron = settings.Updates.Cron,
                .os_check = settings.OS.Check,
                .os_auto = settings.OS.Auto};
      },
      [&store](poller::SettingsApplier applier) { store.SetSettingsApplier(std::move(applier)); });
}

}  // namespace brockhold
