#include "internal/adapter/appimage/providers/forge_releases.h"

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/json_reader.h"

namespace providers {
namespace {

base::Result<ForgeAsset> ReadAsset(const Json& value) {
  ForgeAsset asset;
  ObjectReader members(value, "asset");
  members.Text("name", asset.name);
  members.Text("browser_download_url", asset.browser_download_url);
  members.Integer("size", asset.size);
  members.Text("digest", asset.digest);
  if (auto read = members.Finish(); !read) return base::Fail(read.error());
  return asset;
}

base::Result<ForgeRelease> ReadRelease(const Json& value) {
  ForgeRelease release;
  ObjectReader members(value, "release");
  members.Text("tag_name", release.tag_name);
  members.Text("name", release.name);
  members.Flag("draft", release.draft);
  members.Flag("prerelease", release.prerelease);
  if (auto read = members.Finish(); !read) return base::Fail(read.error());
  if (const Json* assets = members.Raw("assets")) {
    auto read = ReadList<ForgeAsset>(*assets, "release.assets", ReadAsset);
    if (!read) return base::Fail(read.error());
    release.assets = std::move(*read);
  }
  return release;
}

}  // namespace

base::Result<std::vector<ForgeRelease>> ParseForgeReleases(std::string_view body, bool single) {
  auto document = ParseJson(body);
  if (!document) return base::Fail(document.error());
  if (single) {
    auto release = ReadRelease(*document);
    if (!release) return base::Fail(release.error());
    return std::vector<ForgeRelease>{std::move(*release)};
  }
  return ReadList<ForgeRelease>(*document, "release list", ReadRelease);
}

bool UsesLatestAddress(std::string_view tag, bool allow_prereleases) {
  return !allow_prereleases && (tag.empty() || tag == "latest");
}

base::Result<std::optional<ForgePick>> PickForgeRelease(const std::vector<ForgeRelease>& releases,
                                                        std::string_view tag, bool allow_prereleases,
                                                        const AssetPattern& pattern, std::stop_token stop) {
  const bool wants_tag = !tag.empty() && tag != "latest";
  for (const ForgeRelease& release : releases) {
    if ((release.draft || release.prerelease) && !allow_prereleases) continue;
    if (wants_tag && release.tag_name != tag) continue;
    auto best = PickBestAsset(release.assets, pattern, stop, &ForgeAsset::name);
    if (!best) return base::Fail(best.error());
    if (*best) return ForgePick{&release, **best};
  }
  return std::nullopt;
}

}  // namespace providers
