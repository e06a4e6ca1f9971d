// The pieces of tamsel's start-up and shutdown that main strings together.
#pragma once

#include <stop_token>
#include <string>

#include "internal/adapter/config/files.h"
#include "internal/adapter/dbus/emitter.h"
#include "internal/adapter/storage/database.h"
#include "internal/core/service/store.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace tamsel {

inline constexpr char kVersion[] = "0.0.0";

// Debug when TAMSEL_DEBUG is set to anything non-empty (even "0"), else info.
base::LogLevel LogThreshold(const platform::Getenv& getenv = platform::ProcessGetenv);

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

// Starts the update poller with the desktop notifications (when the settings
// ask for them) and the system daemon's clients, when the settings' interval
// is a positive duration; logs "poller disabled" when it is not. The poller
// runs until `stop` is signalled.
void StartPoller(std::stop_token stop, const base::Logger& logger, service::Store& store,
                 const storeapi::DaemonSettings& settings);

}  // namespace tamsel
