// Choosing a release's asset by name: the pattern of the update source, then
// a preference for the x86-64 build over others and for non-ARM over ARM.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/glob.h"
#include "pkg/base/error.h"

namespace providers {

// The longest pattern taken. A pattern from an AppImage comes with its update
// information, which the AppImage format keeps in an ELF section of 1024
// bytes; one written for a file name by hand is far shorter.
inline constexpr std::size_t kMaxAssetPatternBytes = 1024;

// The longest name taken: 255 characters (the longest file name of common
// file systems) of up to four bytes each.
inline constexpr std::size_t kMaxAssetNameBytes = 1024;

// How the bytes of a remote party's name are read. A JSON answer holds
// UTF-8 text only. A server's listing may name files in an older 8-bit
// encoding: each of its bytes that is not part of a UTF-8 character is read
// as the Latin-1 character of that value.
enum class NameBytes { kUtf8, kUtf8OrLatin1 };

// Whether a name from a remote party (an asset's, a listed file's) may be a
// candidate: a plain file name of at most kMaxAssetNameBytes, its bytes read
// as `bytes` says, without a control character (C0, DEL or C1) or "/", and
// neither "." nor "..". An entry of any other name is passed over, as a
// nameless one is: a name becomes part of a download's address or file name.
bool IsCandidateName(std::string_view name, NameBytes bytes);

// The pattern of an update source, read once for all the names of a choice.
class AssetPattern {
 public:
  // Fails when the pattern is longer than kMaxAssetPatternBytes.
  static base::Result<AssetPattern> Read(std::string_view pattern);

  // Whether the name fits, ignoring case. An empty pattern takes any name
  // ending in ".appimage" or ".appimage.zsync". Fails when the name is longer
  // than kMaxAssetNameBytes, and when `stop` is requested: a choice among many
  // names stops with its call.
  base::Result<bool> Matches(std::string_view name, const std::stop_token& stop) const;

 private:
  AssetPattern(bool any_appimage, Glob glob) : any_appimage_(any_appimage), glob_(std::move(glob)) {}

  bool any_appimage_;  // the pattern is empty
  Glob glob_;          // of the pattern in lower case
};

// Whether name a is preferred to name b.
bool PreferAsset(std::string_view a, std::string_view b);

// The index of the best item whose name (`name_of` the item) fits the
// pattern; of equally preferred names the first. None when no name fits.
// Fails on a name that is too long, and when `stop` is requested.
template <std::ranges::input_range Items, class NameOf = std::identity>
base::Result<std::optional<std::size_t>> PickBestAsset(const Items& items, const AssetPattern& pattern,
                                                       std::stop_token stop, NameOf name_of = {}) {
  std::optional<std::size_t> best;
  std::string_view best_name;
  std::size_t index = 0;
  for (const auto& item : items) {
    const std::string_view name = std::invoke(name_of, item);
    auto fits = pattern.Matches(name, stop);
    if (!fits) return base::Fail(fits.error());
    if (*fits && (!best || PreferAsset(name, best_name))) {
      best = index;
      best_name = name;
    }
    ++index;
  }
  return best;
}

// A release's version: its tag without one leading lower-case "v", or its
// name when that leaves nothing.
std::string ReleaseVersion(std::string_view tag, std::string_view name);

}  // namespace providers
