/*
 * Resolves a GitLab project's release to a download link. Resolve always requests the release
 * list, lets FirstGitLabRelease select by tag, then matches the pattern against the names of that
 * release's links. It leaves the size unset, so IsUpdateAvailable asks the download address for
 * its length in a second request.
 */
#include "internal/adapter/appimage/providers/gitlab.h"

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/gitlab_releases.h"
#include "internal/adapter/appimage/providers/http.h"
#include "internal/adapter/appimage/providers/repo_path.h"
#include "internal/adapter/appimage/providers/sizes.h"
#include "pkg/base/quote.h"

namespace providers {
base::Result<UpdateInfo> GitLab::Resolve(std::stop_token stop, const Config& config) const {
  if (config.Repo.empty()) return base::Fail("gitlab: missing repo (owner/repo or group/subgroup/repo)");
  const std::string host = config.Host.empty() ? options_.gitlab_host : config.Host;
  auto pattern = AssetPattern::Read(config.AssetPattern);
  if (!pattern) return base::Fail(base::Wrap("gitlab", pattern.error()));
  // The whole project path is one escaped segment, so it cannot reach
  // another endpoint whatever it holds.
  const std::string url = options_.forge_scheme + "://" + host + "/api/v4/projects/" +
                          EscapePathSegment(TrimSlashes(config.Repo)) + "/releases";
  auto body = HttpGetUA(options_, url, stop);
  if (!body) return base::Fail(body.error());
  auto chosen = FirstGitLabRelease(*body, config.Tag);
  if (!chosen) return base::Fail(base::Wrap("gitlab releases parse", chosen.error()));
  if (!*chosen) return base::Fail("gitlab: no releases");

  const GitLabRelease& release = **chosen;
  // The result is a position in the list from Names(), which At() below turns back into a link, so
  // both must keep the same order.
  const auto best = PickBestAsset(release.links.Names(), *pattern, std::move(stop));
  if (!best) return base::Fail(base::Wrap("gitlab", best.error()));
  // An empty optional means no name matched; it must be ruled out before **best is read.
  if (!*best) return base::Fail("gitlab: no asset matching " + base::Quote(config.AssetPattern));
  UpdateInfo info;
  info.DownloadURL = release.links.At(**best).browser_download_url;
  info.Version = ReleaseVersion(release.tag_name, release.name);
  return info;
}

base::Result<bool> GitLab::IsUpdateAvailable(std::stop_token stop, const Config& config, const Current& current) const {
  // The token is copied because the length request below still needs it; moving it here would
  // leave that request without a way to be stopped.
  auto info = Resolve(stop, config);
  if (!info) return base::Fail(info.error());
  auto size = HeadContentLength(options_, info->DownloadURL, std::move(stop), /*with_user_agent=*/false);
  // A failed length request is reported as an error, not as "no update".
  if (!size) return base::Fail(size.error());
  return SizesDiffer(*size, current.Size);
}

}  // namespace providers
