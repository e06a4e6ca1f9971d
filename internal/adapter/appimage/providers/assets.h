// Choosing a release's asset by name: the pattern of the update source, then
// a preference for the x86-64 build over others and for non-ARM over ARM.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace providers {

// Whether an asset name fits the pattern, ignoring case. An empty pattern
// takes any name ending in ".appimage" or ".appimage.zsync".
bool MatchAssetPattern(std::string_view pattern, std::string_view name);

// Whether name a is preferred to name b.
bool PreferAsset(std::string_view a, std::string_view b);

// The index of the best name that fits the pattern; of equally preferred
// names the first. None when no name fits.
std::optional<std::size_t> PickBestAsset(std::span<const std::string> names, std::string_view pattern);

// A release's version: its tag without one leading lower-case "v", or its
// name when that leaves nothing.
std::string ReleaseVersion(std::string_view tag, std::string_view name);

}  // namespace providers
