// How a daemon starts its update poller. Both daemons take the same steps and
// differ only in the ports they fill in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "internal/adapter/poller/ports.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace poller {

// The poller's interval when the settings give a positive duration.
std::optional<std::chrono::nanoseconds> PollerInterval(const storeapi::DaemonSettings& settings);

// Hands every changed settings record to the poller.
using SettingsApplier = std::function<void(const storeapi::DaemonSettings&)>;

// Starts a daemon's update poller, in these steps:
//   1. When the settings' interval is not a positive duration, logs
//      "poller disabled" and returns: nothing is built and no callback is
//      handed out, so later settings changes do not start a poller either.
//   2. `configure` fills the poller's configuration for that interval; what
//      it builds lives until the process ends.
//   3. When the poller cannot be built from it (a cron expression that does
//      not parse), warns "poller config invalid; running without poller" and
//      returns.
//   4. `set_applier` gets the callback for changed settings (the daemon gives
//      it to its store); a change the poller refuses warns "poller apply failed".
//   5. The poller runs on a thread of its own until `stop` is signalled.
// A daemon calls it before it takes calls: a settings change answered before
// step 4 would never reach the poller, which starts from `settings`.
void Start(std::stop_token stop, const base::Logger& logger, const storeapi::DaemonSettings& settings,
           const std::function<PollerConfig(std::chrono::nanoseconds interval)>& configure,
           const std::function<void(SettingsApplier)>& set_applier);

}  // namespace poller
