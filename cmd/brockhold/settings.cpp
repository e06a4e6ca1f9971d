/*
 * Reads the log level from the environment and the system-scope settings from files; a failed load
 * is only logged, so callers get settings either way.
 */
#include "cmd/brockhold/startup.h"

namespace brockhold {

base::LogLevel LogThreshold(const platform::Getenv& getenv) {
  // The value itself is not interpreted: "0" or "false" gives kDebug too.
  return getenv("BROCKHOLD_DEBUG").empty() ? base::LogLevel::kInfo : base::LogLevel::kDebug;
}

storeapi::DaemonSettings LoadSettings(const config::Files& files, const base::Logger& logger) {
  config::Loaded<storeapi::DaemonSettings> loaded = files.LoadDaemonSettings(storeapi::kScopeSystem);
  if (!loaded.error) return loaded.value;
  logger.Warn("daemon settings load failed", {{"error", *loaded.error}});
  // Drops loaded.value whole, so the caller gets a complete load or the built-in defaults, not a
  // mix.
  return storeapi::DefaultDaemonSettings();
}

storeapi::AppImageSettings LoadAppImageSettings(const config::Files& files, const base::Logger& logger) {
  config::Loaded<storeapi::AppImageSettings> loaded = files.LoadAppImageSettings(storeapi::kScopeSystem);
  // No early return here, unlike LoadSettings: a failure does not bring back the defaults.
  if (loaded.error) logger.Warn("appimage settings load failed", {{"error", *loaded.error}});
  return loaded.value;  // on a failure, the values read before it
}

}  // namespace brockhold
