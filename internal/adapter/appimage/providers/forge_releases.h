// Release documents of GitHub and of Gitea-style forges (Codeberg, Forgejo),
// which share one shape, and the walk that picks a release and its asset.
//
// An answer comes from the network and may be as large as the body cap, so it
// is read by its events and picked from as it goes: only the release being
// read and the one picked are kept, the assets of each packed together, and
// nothing of the members no provider uses.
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
  std::string digest{};  // GitHub only: "sha256:" and hexadecimal digits
};

// The assets of a release, packed one after the other: a release of many
// small assets costs about the bytes of their texts, not a record each.
class ForgeAssets {
 public:
  void Add(const ForgeAsset& asset);
  std::size_t size() const { return count_; }

  // The names, in order, viewing the packed assets.
  std::vector<std::string_view> Names() const;
  // The asset at `index` (below size()).
  ForgeAsset At(std::size_t index) const;
  // The first asset named `name`.
  std::optional<ForgeAsset> Named(std::string_view name) const;

 private:
  std::string packed_;
  std::size_t count_ = 0;
};

struct ForgeRelease {
  std::string tag_name;
  std::string name;
  bool draft = false;
  bool prerelease = false;
  ForgeAssets assets;  // those whose names may be candidates (IsCandidateName)
};

struct ForgePick {
  ForgeRelease release;
  ForgeAsset asset;  // the one picked, also among release.assets
};

// Whether the newest-release address ("/latest") answers the request: only
// without pre-releases and when no particular tag is wanted.
bool UsesLatestAddress(std::string_view tag, bool allow_prereleases);

// The first release of an answer (one release object when `single`, else a
// list), in the server's order, that is allowed (drafts and pre-releases only
// when asked for; only the wanted tag when one other than "latest" is given)
// and has an asset fitting the pattern, with its best such asset
// (PickBestAsset); none when no release has one. The pattern is read once by
// the caller for all the releases. Fails when the answer is not JSON (bytes
// that are not UTF-8 included) or a release read has a member of the wrong
// type, wherever it stands, and as PickBestAsset does on the assets of an
// allowed release.
base::Result<std::optional<ForgePick>> PickForgeRelease(std::string_view body, bool single, std::string_view tag,
                                                        bool allow_prereleases, const AssetPattern& pattern,
                                                        std::stop_token stop);

}  // namespace providers
