// Release documents of GitHub and of Gitea-style forges (Codeberg, Forgejo),
// which share one shape, and the walk that picks a release and its asset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace providers {

class AssetPattern;

struct ForgeAsset {
  std::string name;
  std::string browser_download_url;
  std::int64_t size = 0;
  std::string digest;  // GitHub only: "sha256:" and hexadecimal digits
};

struct ForgeRelease {
  std::string tag_name;
  std::string name;
  bool draft = false;
  bool prerelease = false;
  std::vector<ForgeAsset> assets;
};

// The releases of an answer: one release object when `single`, else a list.
base::Result<std::vector<ForgeRelease>> ParseForgeReleases(std::string_view body, bool single);

// Whether the newest-release address ("/latest") answers the request: only
// without pre-releases and when no particular tag is wanted.
bool UsesLatestAddress(std::string_view tag, bool allow_prereleases);

struct ForgePick {
  const ForgeRelease* release;
  std::size_t asset;  // index into release->assets
};

// The first release, in the server's order, that is allowed (drafts and
// pre-releases only when asked for; only the wanted tag when one other than
// "latest" is given) and has an asset fitting the pattern. Fails as
// PickBestAsset does.
base::Result<std::optional<ForgePick>> PickForgeRelease(const std::vector<ForgeRelease>& releases,
                                                        std::string_view tag, bool allow_prereleases,
                                                        const AssetPattern& pattern, std::stop_token stop);

}  // namespace providers
