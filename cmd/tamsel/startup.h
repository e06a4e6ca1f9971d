// The pieces of tamsel's start-up and shutdown that main strings together.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/adapter/config/files.h"
#include "internal/adapter/dbus/emitter.h"
#include "internal/adapter/storage/database.h"
#include "internal/core/service/store.h"
#include "internal/platform/stop_signals.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace tamsel {

inline constexpr char kVersion[] = "0.0.0";

// Debug when TAMSEL_DEBUG is set to anything non-empty (even "0"), else info.
base::LogLevel LogThreshold(const platform::Getenv& getenv = platform::ProcessGetenv);

// The stop signals are the platform's (stop_signals.h).
using platform::BlockStopSignals;
using platform::WaitForStopSignal;

// The daemon settings for scope "user"; on a failure, warns
// "daemon settings load failed" and gives the built-in defaults.
storeapi::DaemonSettings LoadSettings(const config::Files& files, const base::Logger& logger);

// The AppImage settings for scope "user"; on a failure, warns
// "appimage settings load failed" and gives the values read before it.
storeapi::AppImageSettings LoadAppImageSettings(const config::Files& files, const base::Logger& logger);

// What the package backends are built with.
struct BackendContext {
  service::Store& store;
  dbus::Emitter& emitter;
  storage::Database& db;
  const config::Files& files;
  const storeapi::DaemonSettings& settings;
  const base::Logger& logger;
};
// Builds and registers the package backends, in their fixed order.
void RegisterBackends(const BackendContext& ctx);

// The poller's interval when the settings give a positive duration.
std::optional<std::chrono::nanoseconds> PollerInterval(const storeapi::DaemonSettings& settings);
// The store's check of changed settings: a cron expression that does not
// parse is refused before anything is saved.
base::Result<void> ValidateSettings(const storeapi::DaemonSettings& settings);
// Starts the update poller with the desktop notifications (when the settings
// ask for them) and the system daemon's clients, when the settings' interval
// is a positive duration; logs "poller disabled" when it is not. The poller
// runs until `stop` is signalled.
void StartPoller(std::stop_token stop, const base::Logger& logger, service::Store& store,
                 const storeapi::DaemonSettings& settings);

// Ends the process at once with `status`, after the logs are out, without
// destroying anything that running operations may still use.
[[noreturn]] inline void Exit(int status) { platform::ExitNow(status); }

}  // namespace tamsel
