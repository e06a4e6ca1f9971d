// The release list of GitLab, read by its events: only the release being
// read and the one chosen are kept, their links packed, and nothing of the
// members no provider uses, so an answer costs a few times its size
// whatever its shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/forge_releases.h"
#include "pkg/base/error.h"

namespace providers {

struct GitLabRelease {
  std::string tag_name;
  std::string name;
  // The links of "assets"."links" whose names may be candidates
  // (IsCandidateName), each with its download address ("direct_asset_url",
  // else "url") as browser_download_url.
  ForgeAssets links;
};

// The first release of the list, in the server's order, whose "tag_name" is
// `tag` (any release when `tag` is empty or "latest"); none when no release
// has it. A null release is an empty one, a null list has no release. Fails
// when the answer is not JSON or a release read has a member of the wrong
// type, wherever it stands.
base::Result<std::optional<GitLabRelease>> FirstGitLabRelease(std::string_view body, std::string_view tag);

}  // namespace providers
