// The update poller of the per-user daemon, wired to the store, the desktop
// notifications and the system daemon.
#include "cmd/tamsel/startup.h"
#include "internal/adapter/notifications/freedesktop.h"
#include "internal/adapter/poller/start.h"
#include "internal/adapter/poller/store_updates.h"
#include "internal/adapter/poller/system_remote.h"

namespace tamsel {

namespace {

// The desktop notifications as the poller's notifier.
class FreedesktopNotifier : public poller::Notifier {
 public:
  explicit FreedesktopNotifier(std::unique_ptr<notifications::Freedesktop> client) : client_(std::move(client)) {}

  base::Result<poller::NotificationID> NotifyUpdates(std::stop_token stop, const storeapi::Scope& scope,
                                                     const std::vector<storeapi::UpdateInfo>& updates,
                                                     poller::NotificationID replaces) override {
    return client_->NotifyUpdates(stop, scope, updates, replaces);
  }
  base::Result<poller::NotificationID> NotifyOS(std::stop_token stop, const storeapi::OSStatus& status,
                                                poller::NotificationID replaces) override {
    return client_->NotifyOS(stop, status, replaces);
  }
  base::Result<void> Close(std::stop_token stop, poller::NotificationID id) override {
    return client_->Close(stop, id);
  }

 private:
  const std::unique_ptr<notifications::Freedesktop> client_;
};

// The notification client, or null (logged) when notifications are off or it
// cannot be built.
poller::Notifier* NewNotifier(const base::Logger& logger, const storeapi::DaemonSettings& settings) {
  if (!settings.Poller.Notify) return nullptr;
  auto client = notifications::NewFreedesktop(
      {.app_name = "Quillmoor Store", .desktop_id = "io.quillmoor.Store", .launch = "quillmoor-store", .logger = &logger});
  if (!client) {
    logger.Warn("notifier init failed; running without desktop notifications", {{"error", client.error()}});
    return nullptr;
  }
  return new FreedesktopNotifier(std::move(*client));
}

// The system daemon's operating-system status on `system_bus`, or null
// (logged) without one.
poller::RemoteOSStatuser* NewOSStatus(const base::Logger& logger,
                                      const base::Result<std::shared_ptr<bus::Connection>>& system_bus) {
  if (!system_bus) {
    logger.Warn("os interface unavailable; no OS update notifications", {{"error", system_bus.error()}});
    return nullptr;
  }
  return new poller::SystemOSStatus(std::make_unique<storeapi::SystemOSClient>(storeapi::SystemOSTarget(), *system_bus));
}

}  // namespace

void StartPoller(std::stop_token stop, const base::Logger& logger, service::Store& store,
                 const storeapi::DaemonSettings& settings) {
  // The notifier and the system daemon's clients are built only for a
  // positive interval, and live until the process ends.
  poller::Start(
      stop, logger, settings,
      [&](std::chrono::nanoseconds interval) -> poller::PollerConfig {
        poller::Notifier* notifier = NewNotifier(logger, settings);
        // Both clients of the system daemon share one connection, tried once
        // and for a short time only: a system bus that is missing or silent
        // counts as none for both.
        const auto system_bus = poller::ConnectSystemBus();
        // Without a system bus, a remote that has no updates and is never busy.
        poller::SystemRemote* remote = poller::NewSystemRemote(system_bus.value_or(nullptr)).release();
        poller::RemoteOSStatuser* os_status = NewOSStatus(logger, system_bus);
        auto* updates = new poller::StoreUpdates(store, [&store] { return store.UpdateInProgress(); });
        return {.check_updater = updates,
                .remote_check_updater = remote,
                .os_upgrader = nullptr,
                .remote_os_statuser = os_status,
                .notifier = notifier,
                .busy_checker = updates,
                .remote_busy_checker = remote,
                .scope = storeapi::kScopeUser,
                .logger = &logger,
                .interval = interval,
                .auto_update = settings.Updates.Auto,
                .cron = settings.Updates.Cron,
                .os_check = false,
                .os_auto = false};
      },
      [&store](poller::SettingsApplier applier) { store.SetSettingsApplier(std::move(applier)); });
}

}  // namespace tamsel
