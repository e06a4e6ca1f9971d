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
  // Only the download address is known.
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  FtpOptions options_;
};

// The greatest of the names in a listing (one per line) that fits the
// pattern; none when nothing fits. Only candidate names count
// (IsCandidateName): a line that holds a path, a control character or bytes
// that are not UTF-8, or is over 1 KiB long, is passed over. Fails when
// `stop` is requested.
base::Result<std::optional<std::string>> NewestListedName(std::string_view listing, const AssetPattern& pattern,
                                                          std::stop_token stop);

}  // namespace providers
