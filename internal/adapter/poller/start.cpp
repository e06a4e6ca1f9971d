#include "internal/adapter/poller/start.h"

#include <exception>
#include <thread>

#include "internal/adapter/poller/poller.h"
#include "internal/platform/duration.h"
#include "pkg/base/catching.h"

namespace poller {

std::optional<std::chrono::nanoseconds> PollerInterval(const storeapi::DaemonSettings& settings) {
  auto interval = platform::ParseDuration(settings.Poller.Interval);
  if (!interval || *interval <= std::chrono::nanoseconds(0)) return std::nullopt;
  return *interval;
}

void Start(std::stop_token stop, const base::Logger& logger, const storeapi::DaemonSettings& settings,
           const std::function<PollerConfig(std::chrono::nanoseconds interval)>& configure,
           const std::function<void(SettingsApplier)>& set_applier) {
  const std::optional<std::chrono::nanoseconds> interval = PollerInterval(settings);
  if (!interval) {
    logger.Info("poller disabled");
    return;
  }

  auto built = Poller::New(configure(*interval));
  if (!built) {
    logger.Warn("poller config invalid; running without poller", {{"error", built.error()}});
    return;
  }
  // Lives until the process ends.
  Poller* p = built->release();
  set_applier([p, &logger](const storeapi::DaemonSettings& changed) {
    if (auto r = p->Apply(changed); !r) logger.Warn("poller apply failed", {{"error", r.error()}});
  });
  std::thread([p, stop, &logger] {
    // The last resort: the poller's own steps catch what they throw, so
    // only a fault of the loop itself lands here; it ends the poller, not
    // the daemon.
    base::RunCatching([&] { p->Run(stop); },
                      [&logger](std::string_view what) { logger.Error("poller stopped", {{"error", what}}); });
  }).detach();
}

}  // namespace poller
