// The settings a daemon starts with. A file that cannot be read does not stop
// the daemon: it warns and goes on with what it can use.
#pragma once

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/search_service.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace config {

// The daemon settings of `scope`; on a failure, warns
// "daemon settings load failed" and gives the built-in defaults.
storeapi::DaemonSettings StartupDaemonSettings(const Files& files, const storeapi::Scope& scope,
                                               const base::Logger& logger);

// The AppImage settings of `scope`; on a failure, warns
// "appimage settings load failed" and gives the values read before it.
storeapi::AppImageSettings StartupAppImageSettings(const Files& files, const storeapi::Scope& scope,
                                                   const base::Logger& logger);

// The Nix search service's settings of `scope` over `built_in`; on a failure,
// warns "nix search settings load failed" and gives the values read before
// it. The values themselves are never logged.
SearchServiceSettings StartupSearchServiceSettings(const Files& files, const storeapi::Scope& scope,
                                                   SearchServiceSettings built_in, const base::Logger& logger);

}  // namespace config
