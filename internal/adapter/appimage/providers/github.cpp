/*
 * Resolves a GitHub release to a download, its zsync control file and its digest. SourceOf settles
 * repo, tag and pattern, Resolve fetches the release data and has PickForgeRelease choose an
 * asset, and Paired turns that choice into the UpdateInfo. IsUpdateAvailable runs the same Resolve
 * and compares its result with the current file.
 */
#include "internal/adapter/appimage/providers/github.h"

#include <optional>
#include <vector>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/forge_releases.h"
#include "internal/adapter/appimage/providers/http.h"
#include "internal/adapter/appimage/providers/repo_path.h"
#include "internal/adapter/appimage/providers/sizes.h"
#include "pkg/base/quote.h"

namespace providers {
namespace {

constexpr std::string_view kZsyncSuffix = ".zsync";

struct Source {
  std::string repo;
  std::string tag;
  std::string pattern;
};

// The embedded text when it has all five fields (the last keeps any further
// "|"), else the update source's own members.
Source SourceOf(const Config& config, std::string_view prefix) {
  // The two origins are never mixed: once the embedded text is complete, its tag and pattern win
  // even when empty, and config's are ignored. AllowPrereleases still comes from config in
  // Resolve.
  if (config.Embedded.starts_with(prefix)) {
    std::vector<std::string> fields;
    std::string_view rest = config.Embedded;
    // Four cuts leave the pattern in rest: "gh-releases-zsync|o|n|t|a|b" gives repo "o/n", tag "t"
    // and pattern "a|b". With fewer bars the loop breaks early and config is used.
    while (fields.size() < 4) {
      const std::size_t bar = rest.find('|');
      if (bar == rest.npos) break;
      fields.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    if (fields.size() == 4) return Source{fields[1] + "/" + fields[2], fields[3], std::string(rest)};
  }
  return Source{config.Repo, config.Tag, config.AssetPattern};
}

// The download and its zsync control file: a chosen ".zsync" asset pairs with
// the asset named like it without the suffix (or is the download itself when
// there is none); any other chosen asset pairs with "<name>.zsync" if present.
UpdateInfo Paired(const ForgeRelease& release, const ForgeAsset& chosen) {
  ForgeAsset download = chosen;
  std::optional<ForgeAsset> zsync;
  if (chosen.name.ends_with(kZsyncSuffix)) {
    zsync = chosen;
    // For "App.AppImage.zsync" this is 18 - 6 = 12 characters, "App.AppImage".
    const std::string_view plain = std::string_view(chosen.name).substr(0, chosen.name.size() - kZsyncSuffix.size());
    if (auto named = release.assets.Named(plain)) download = std::move(*named);
  } else {
    zsync = release.assets.Named(chosen.name + std::string(kZsyncSuffix));
  }
  UpdateInfo info;
  info.DownloadURL = download.browser_download_url;
  info.Size = download.size;
  if (zsync) info.ZsyncURL = zsync->browser_download_url;
  info.Version = ReleaseVersion(release.tag_name, release.name);
  // Taken from download, after any swap above, so the digest belongs to the file that DownloadURL
  // names. The 7 is the length of "sha256:"; another kind of digest leaves SHA256 empty and the
  // update check falls back to sizes.
  if (download.digest.starts_with("sha256:")) info.SHA256 = download.digest.substr(7);
  return info;
}

}  // namespace

base::Result<UpdateInfo> GitHub::Resolve(std::stop_token stop, const Config& config) const {
  const Source source = SourceOf(config, EmbeddedPrefix());
  if (source.repo.empty()) return base::Fail("github: missing repo");
  auto repo_path = OwnerNamePath(source.repo);
  if (!repo_path) return base::Fail(base::Wrap("github", repo_path.error()));
  auto pattern = AssetPattern::Read(source.pattern);
  if (!pattern) return base::Fail(base::Wrap("github", pattern.error()));

  // Works on a copy without trailing slashes, so that "/repos/" joins with a single one.
  std::string api = options_.github_api;
  while (api.ends_with('/')) api.pop_back();
  const bool latest = UsesLatestAddress(source.tag, config.AllowPrereleases);
  const std::string url = api + "/repos/" + *repo_path + "/releases" + (latest ? "/latest" : "");

  auto body = GitHubGet(options_, url, stop);
  if (!body) return base::Fail(body.error());
  auto pick = PickForgeRelease(*body, latest, source.tag, config.AllowPrereleases, *pattern, std::move(stop));
  if (!pick) return base::Fail(base::Wrap(latest ? "github release parse" : "github releases parse", pick.error()));
  if (!*pick) return base::Fail("github: no asset matching " + base::Quote(source.pattern) + " in " + source.repo);
  // Paired needs the whole release, not just the asset, to look up the partner file by name.
  return Paired((*pick)->release, (*pick)->asset);
}

base::Result<bool> GitHub::IsUpdateAvailable(std::stop_token stop, const Config& config, const Current& current) const {
  auto info = Resolve(std::move(stop), config);
  if (!info) return base::Fail(info.error());
  // Digests settle the matter alone: equal ones mean no update, whatever the sizes say. The
  // comparison is exact text, so letter case counts.
  if (!info->SHA256.empty() && !current.SHA256.empty()) return info->SHA256 != current.SHA256;
  return SizesDiffer(info->Size, current.Size);
}

}  // namespace providers
