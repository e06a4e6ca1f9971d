#include "internal/adapter/config/startup_settings.h"

#include <utility>

namespace config {

storeapi::DaemonSettings StartupDaemonSettings(const Files& files, const storeapi::Scope& scope,
                                               const base::Logger& logger) {
  Loaded<storeapi::DaemonSettings> loaded = files.LoadDaemonSettings(scope);
  if (!loaded.error) return loaded.value;
  // Whatever was read before the failure is dropped: a half-applied layering
  // could keep a system value that the user's own file meant to override.
  logger.Warn("daemon settings load failed", {{"error", *loaded.error}});
  return storeapi::DefaultDaemonSettings();
}

storeapi::AppImageSettings StartupAppImageSettings(const Files& files, const storeapi::Scope& scope,
                                                   const base::Logger& logger) {
  Loaded<storeapi::AppImageSettings> loaded = files.LoadAppImageSettings(scope);
  if (loaded.error) logger.Warn("appimage settings load failed", {{"error", *loaded.error}});
  return loaded.value;  // on a failure, the values read before it
}

SearchServiceSettings StartupSearchServiceSettings(const Files& files, const storeapi::Scope& scope,
                                                   SearchServiceSettings built_in, const base::Logger& logger) {
  Loaded<SearchServiceSettings> loaded = LoadSearchServiceSettings(files, scope, std::move(built_in));
  if (loaded.error) logger.Warn("nix search settings load failed", {{"error", *loaded.error}});
  return loaded.value;
}

}  // namespace config
