/*
 * Finds the newest fitting release asset on a Gitea-style server through its "/api/v1" release
 * address. GiteaResolve does the work for both classes: it checks repo and pattern before any
 * request, fetches the JSON, lets PickForgeRelease choose, and copies the result into an
 * UpdateInfo. The two Resolve methods differ only in how they settle the host, and both update
 * checks pass their own object to ResolvedSizeDiffers.
 */
#include "internal/adapter/appimage/providers/gitea.h"

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/forge_releases.h"
#include "internal/adapter/appimage/providers/http.h"
#include "internal/adapter/appimage/providers/repo_path.h"
#include "internal/adapter/appimage/providers/sizes.h"
#include "pkg/base/quote.h"

namespace providers {
base::Result<UpdateInfo> GiteaResolve(const Options& options, std::stop_token stop, const std::string& host,
                                      const Config& config) {
  if (config.Repo.empty()) return base::Fail("missing repo (owner/repo)");
  auto repo_path = OwnerNamePath(TrimSlashes(config.Repo));
  if (!repo_path) return base::Fail(repo_path.error());
  auto pattern = AssetPattern::Read(config.AssetPattern);
  if (!pattern) return base::Fail(pattern.error());

  // This flag sets both the address and how the body is read, so the two must not be computed
  // apart.
  const bool latest = UsesLatestAddress(config.Tag, config.AllowPrereleases);
  const std::string url =
      options.forge_scheme + "://" + host + "/api/v1/repos/" + *repo_path + "/releases" + (latest ? "/latest" : "");
  // The token is copied here and moved only at its last use below, so one stop request covers both
  // the download and the choice.
  auto body = HttpGetUA(options, url, stop);
  if (!body) return base::Fail(body.error());
  auto pick = PickForgeRelease(*body, latest, config.Tag, config.AllowPrereleases, *pattern, std::move(stop));
  if (!pick) return base::Fail(base::Wrap(latest ? "release parse" : "releases parse", pick.error()));
  // Two layers are tested: a failed result means the choice itself failed, while an empty optional
  // inside a good result means nothing matched.
  if (!*pick) return base::Fail("no asset matching " + base::Quote(config.AssetPattern) + " in " + config.Repo);
  // Refers into pick, which has to outlive the copies below.
  const ForgePick& picked = **pick;
  UpdateInfo info;
  info.DownloadURL = picked.asset.browser_download_url;
  info.Size = picked.asset.size;
  info.Version = ReleaseVersion(picked.release.tag_name, picked.release.name);
  return info;
}

base::Result<UpdateInfo> Codeberg::Resolve(std::stop_token stop, const Config& config) const {
  return GiteaResolve(options_, std::move(stop), config.Host.empty() ? options_.codeberg_host : config.Host, config);
}

base::Result<bool> Codeberg::IsUpdateAvailable(std::stop_token stop, const Config& config,
                                               const Current& current) const {
  return ResolvedSizeDiffers(*this, std::move(stop), config, current);
}

base::Result<UpdateInfo> Forgejo::Resolve(std::stop_token stop, const Config& config) const {
  // There is no default server to fall back on, so this fails before any request is made.
  if (config.Host.empty()) return base::Fail("forgejo: host required");
  return GiteaResolve(options_, std::move(stop), config.Host, config);
}

base::Result<bool> Forgejo::IsUpdateAvailable(std::stop_token stop, const Config& config,
                                              const Current& current) const {
  return ResolvedSizeDiffers(*this, std::move(stop), config, current);
}

}  // namespace providers
