#include "internal/adapter/appimage/providers/assets.h"

#include "internal/adapter/appimage/providers/glob.h"
#include "pkg/base/text.h"

namespace providers {
namespace {

bool IsX86(std::string_view lower) { return lower.find("x86_64") != lower.npos || lower.find("amd64") != lower.npos; }

bool IsArm(std::string_view lower) { return lower.find("arm") != lower.npos || lower.find("aarch") != lower.npos; }

}  // namespace

bool MatchAssetPattern(std::string_view pattern, std::string_view name) {
  const std::string lower_name = base::ToLower(name);
  if (pattern.empty()) return lower_name.ends_with(".appimage") || lower_name.ends_with(".appimage.zsync");
  return GlobMatch(base::ToLower(pattern), lower_name);
}

bool PreferAsset(std::string_view a, std::string_view b) {
  const std::string lower_a = base::ToLower(a);
  const std::string lower_b = base::ToLower(b);
  if (IsX86(lower_a) != IsX86(lower_b)) return IsX86(lower_a);
  return IsArm(lower_b) && !IsArm(lower_a);
}

std::optional<std::size_t> PickBestAsset(std::span<const std::string> names, std::string_view pattern) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!MatchAssetPattern(pattern, names[i])) continue;
    if (!best || PreferAsset(names[i], names[*best])) best = i;
  }
  return best;
}

std::string ReleaseVersion(std::string_view tag, std::string_view name) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag.empty() ? name : tag);
}

}  // namespace providers
