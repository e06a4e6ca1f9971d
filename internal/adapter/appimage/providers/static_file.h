// A fixed file address: the update source's URL, or the address in the
// AppImage's embedded "zsync|<address of the .zsync file>" text.
#pragma once

#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

class StaticFile : public UpdateProvider {
 public:
  explicit StaticFile(Options options = {}) : options_(std::move(options)) {}

  std::string_view EmbeddedPrefix() const override { return "zsync|"; }
  // Sizes when both are known.
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "static"; }
  // The size is the length the server states for the file: -1 when it
  // states none, 0 when it cannot be asked.
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  Options options_;
};

}  // namespace providers
