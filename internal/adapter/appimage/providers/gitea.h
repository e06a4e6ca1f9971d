// Releases on Gitea-style forges: Codeberg (the public service unless a host
// is given) and any Forgejo server (host required).
#pragma once

#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

// The release of `config.Repo` on `host`; shared by both forges.
base::Result<UpdateInfo> GiteaResolve(const Options& options, std::stop_token stop, const std::string& host,
                                      const Config& config);

class Codeberg : public UpdateProvider {
 public:
  explicit Codeberg(Options options = {}) : options_(std::move(options)) {}

  std::string_view EmbeddedPrefix() const override { return {}; }
  // Sizes when both are known.
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "codeberg"; }
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  Options options_;
};

class Forgejo : public UpdateProvider {
 public:
  explicit Forgejo(Options options = {}) : options_(std::move(options)) {}

  std::string_view EmbeddedPrefix() const override { return {}; }
  // Sizes when both are known.
  base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                       const Current& current) const override;
  std::string_view Name() const override { return "forgejo"; }
  base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const override;

 private:
  Options options_;
};

}  // namespace providers
