/*
 * Derives both addresses from the configured URL without any request; the update check only
 * reports a missing URL and otherwise answers false.
 */
#include "internal/adapter/appimage/providers/zsync.h"

namespace providers {

base::Result<UpdateInfo> Zsync::Resolve(std::stop_token, const Config& config) const {
  if (config.URL.empty()) return base::Fail("zsync: missing url");
  UpdateInfo info;
  info.DownloadURL = config.URL;
  info.ZsyncURL = config.URL + ".zsync";
  return info;
}

base::Result<bool> Zsync::IsUpdateAvailable(std::stop_token stop, const Config& config, const Current&) const {
  auto info = Resolve(std::move(stop), config);
  if (!info) return base::Fail(info.error());
  return false;
}

}  // namespace providers
