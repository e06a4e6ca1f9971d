// Releases on GitHub, from a repository of the update source or from the
// AppImage's embedded "gh-releases-zsync|owner|name|tag|pattern" text.
#pragma once

#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

class GitHub : public UpdateProvider {
 public:
  explicit GitHub(Options options = {}) : options_(std::move(options)) {}

  std::string_view EmbeddedPrefix() const override { return "gh-releases-zsync|"; }
  // Digests when both are known, else sizes when both are known.
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "github"; }
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  Options options_;
};

}  // namespace providers
