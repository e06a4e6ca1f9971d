/*
 * Takes the file address from the embedded text or else from the configured URL, then asks the
 * server for its length. The update check rests on that length alone.
 */
#include "internal/adapter/appimage/providers/static_file.h"

#include "internal/adapter/appimage/providers/http.h"
#include "internal/adapter/appimage/providers/sizes.h"

namespace providers {

base::Result<UpdateInfo> StaticFile::Resolve(std::stop_token stop, const Config& config) const {
  UpdateInfo info;
  if (config.Embedded.starts_with(EmbeddedPrefix())) {
    info.ZsyncURL = config.Embedded.substr(EmbeddedPrefix().size());
    info.DownloadURL = info.ZsyncURL;
    // Drops the six characters of ".zsync": "App.AppImage.zsync" becomes "App.AppImage". An
    // address without that ending serves as both URLs.
    if (info.DownloadURL.ends_with(".zsync")) info.DownloadURL.resize(info.DownloadURL.size() - 6);
  } else {
    info.DownloadURL = config.URL;
  }
  if (info.DownloadURL.empty()) return base::Fail("static: missing url");
  auto size = HeadContentLength(options_, info.DownloadURL, std::move(stop));
  // A failed request is no error here; the unknown size makes SizesDiffer false.
  info.Size = size ? *size : 0;
  return info;
}

base::Result<bool> StaticFile::IsUpdateAvailable(std::stop_token stop, const Config& config,
                                                 const Current& current) const {
  return ResolvedSizeDiffers(*this, std::move(stop), config, current);
}

}  // namespace providers
