// A zsync address: the file at the URL with its control file beside it.
// Whether a newer file is there is never known, so no update is reported.
#pragma once

#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

class Zsync : public UpdateProvider {
 public:
  std::string_view EmbeddedPrefix() const override { return {}; }
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "zsync"; }
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;
};

}  // namespace providers
