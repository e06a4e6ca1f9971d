// The settings a daemon starts with. A file that cannot be read does not stop
// the daemon: it warns and goes on with what it can use.
#pragma once

#include "internal/adapter/config/files.h"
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

}  // namespace config
