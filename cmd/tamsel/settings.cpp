#include "cmd/tamsel/startup.h"

namespace tamsel {

storeapi::DaemonSettings LoadSettings(const config::Files& files, const base::Logger& logger) {
  config::Loaded<storeapi::DaemonSettings> loaded = files.LoadDaemonSettings(storeapi::kScopeUser);
  if (!loaded.error) return loaded.value;
  // Whatever was read before the failure is dropped: a half-applied layering
  // could keep a system value that the user's own file meant to override.
  logger.Warn("daemon settings load failed", {{"error", *loaded.error}});
  return storeapi::DefaultDaemonSettings();
}

storeapi::AppImageSettings LoadAppImageSettings(const config::Files& files, const base::Logger& logger) {
  config::Loaded<storeapi::AppImageSettings> loaded = files.LoadAppImageSettings(storeapi::kScopeUser);
  if (loaded.error) logger.Warn("appimage settings load failed", {{"error", *loaded.error}});
  return loaded.value;  // on a failure, the values read before it
}

}  // namespace tamsel
