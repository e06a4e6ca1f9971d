#include "internal/adapter/appimage/providers/gitlab.h"

#include <vector>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/http.h"
#include "internal/adapter/appimage/providers/json_reader.h"
#include "internal/adapter/appimage/providers/repo_path.h"
#include "internal/adapter/appimage/providers/sizes.h"
#include "pkg/base/quote.h"

namespace providers {
namespace {

struct Link {
  std::string name;
  std::string url;
  std::string direct_asset_url;
};

struct Release {
  std::string tag_name;
  std::string name;
  std::vector<Link> links;
};

base::Result<Link> ReadLink(const Json& value) {
  Link link;
  ObjectReader members(value, "link");
  members.Text("name", link.name);
  members.Text("url", link.url);
  members.Text("direct_asset_url", link.direct_asset_url);
  if (auto read = members.Finish(); !read) return base::Fail(read.error());
  return link;
}

base::Result<Release> ReadRelease(const Json& value) {
  Release release;
  ObjectReader members(value, "release");
  members.Text("tag_name", release.tag_name);
  members.Text("name", release.name);
  const Json* assets = members.Raw("assets");
  if (auto read = members.Finish(); !read) return base::Fail(read.error());
  if (assets == nullptr) return release;
  ObjectReader asset_members(*assets, "release.assets");
  const Json* links = asset_members.Raw("links");
  if (auto read = asset_members.Finish(); !read) return base::Fail(read.error());
  if (links == nullptr) return release;
  auto read = ReadList<Link>(*links, "release.assets.links", ReadLink);
  if (!read) return base::Fail(read.error());
  release.links = std::move(*read);
  return release;
}

base::Result<std::vector<Release>> ParseReleases(std::string_view body) {
  auto document = ParseJson(body);
  if (!document) return base::Fail(document.error());
  return ReadList<Release>(*document, "release list", ReadRelease);
}

}  // namespace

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
  auto releases = ParseReleases(*body);
  if (!releases) return base::Fail(base::Wrap("gitlab releases parse", releases.error()));

  const bool wants_tag = !config.Tag.empty() && config.Tag != "latest";
  const Release* chosen = nullptr;
  for (const Release& release : *releases) {
    if (wants_tag && release.tag_name != config.Tag) continue;
    chosen = &release;
    break;
  }
  if (chosen == nullptr) return base::Fail("gitlab: no releases");

  const auto best = PickBestAsset(chosen->links, *pattern, std::move(stop), &Link::name);
  if (!best) return base::Fail(base::Wrap("gitlab", best.error()));
  if (!*best) return base::Fail("gitlab: no asset matching " + base::Quote(config.AssetPattern));
  const Link& link = chosen->links[**best];
  UpdateInfo info;
  info.DownloadURL = link.direct_asset_url.empty() ? link.url : link.direct_asset_url;
  info.Version = ReleaseVersion(chosen->tag_name, chosen->name);
  return info;
}

base::Result<bool> GitLab::IsUpdateAvailable(std::stop_token stop, const Config& config, const Current& current) const {
  auto info = Resolve(stop, config);
  if (!info) return base::Fail(info.error());
  auto size = HeadContentLength(options_, info->DownloadURL, std::move(stop), /*with_user_agent=*/false);
  if (!size) return base::Fail(size.error());
  return SizesDiffer(*size, current.Size);
}

}  // namespace providers
