// The newest AppImage in a directory of an anonymous FTP server, chosen by
// name alone: the greatest matching name in byte order.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

class FTP : public UpdateProvider {
 public:
  explicit FTP(FtpOptions options = {}) : options_(options) {}

  std::string_view EmbeddedPrefix() const override { return {}; }
  // Whether the newest file's name differs from the installed file's name.
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "ftp"; }
  // Only the download address is known. Its path is percent-encoded, so a
  // listed name that is not UTF-8 still gives an address in UTF-8.
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  FtpOptions options_;
};

// The greatest, in byte order, of the names in a listing (one per line)
// that fits the pattern; none when nothing fits. Each line counts by its last
// path element (LastElement), as some servers list "/pub/app/App.AppImage"
// for "App.AppImage", so the name stays a file of the listed directory. Only
// candidate names count (IsCandidateName, with bytes that are not UTF-8 read
// as Latin-1): an element that holds a control character, is over 1 KiB
// long, or is ".", ".." or "/" is passed over. Fails when `stop` is requested.
base::Result<std::optional<std::string>> NewestListedName(std::string_view listing, const AssetPattern& pattern,
                                                          std::stop_token stop);

}  // namespace providers
