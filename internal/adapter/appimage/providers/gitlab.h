// Releases on GitLab (the public service unless a host is given). Projects
// may sit in groups and subgroups: "group/subgroup/name".
#pragma once

#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

class GitLab : public UpdateProvider {
 public:
  explicit GitLab(Options options = {}) : options_(std::move(options)) {}

  std::string_view EmbeddedPrefix() const override { return {}; }
  // Sizes when both are known; the release states none, so the download is
  // asked for its length.
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "gitlab"; }
  // The newest release (or the one of the wanted tag); drafts and
  // pre-releases are not told apart.
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  Options options_;
};

}  // namespace providers
