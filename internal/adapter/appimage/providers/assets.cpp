/*
 * Judges asset names for the choice that PickBestAsset makes. AssetPattern::Read lowers the
 * pattern's case and builds its glob once; Matches then tests each name against it, and
 * PreferAsset ranks the names that fit. IsCandidateName and ReleaseVersion stand apart from that
 * path: one screens names from remote parties, the other turns a release's tag into a version.
 */
#include "internal/adapter/appimage/providers/assets.h"

#include "internal/platform/errors.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"

namespace providers {
namespace {

bool IsX86(std::string_view lower) { return lower.find("x86_64") != lower.npos || lower.find("amd64") != lower.npos; }

bool IsArm(std::string_view lower) { return lower.find("arm") != lower.npos || lower.find("aarch") != lower.npos; }

// "<what> too long: <n> bytes, at most <max>".
base::Error TooLong(std::string_view what, std::size_t size, std::size_t max) {
  return base::Error(std::string(what) + " too long: " + std::to_string(size) + " bytes, at most " +
                     std::to_string(max));
}

// C0 and C1 controls and DEL: NUL, ESC, CR and the like.
bool IsControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7f && rune < 0xa0); }

}  // namespace

bool IsCandidateName(std::string_view name, NameBytes bytes) {
  if (name.empty() || name.size() > kMaxAssetNameBytes || name == "." || name == "..") return false;
  for (std::size_t at = 0; at < name.size();) {
    base::DecodedRune decoded = base::DecodeRune(name, at);
    // Width 1 marks a byte that does not decode. U+FFFD properly encoded takes three bytes and is
    // accepted as a character.
    if (decoded.rune == base::kRuneError && decoded.width == 1) {
      if (bytes == NameBytes::kUtf8) return false;
      // Byte 0xe9 becomes "é" and passes, while 0x85 becomes a C1 control and is refused below.
      decoded.rune = static_cast<unsigned char>(name[at]);  // its Latin-1 character
    }
    if (IsControl(decoded.rune) || decoded.rune == '/') return false;
    at += decoded.width;
  }
  return true;
}

base::Result<AssetPattern> AssetPattern::Read(std::string_view pattern) {
  if (pattern.size() > kMaxAssetPatternBytes) {
    return base::Fail(TooLong("asset pattern", pattern.size(), kMaxAssetPatternBytes));
  }
  return AssetPattern(pattern.empty(), Glob(base::ToLower(pattern)));
}

base::Result<bool> AssetPattern::Matches(std::string_view name, const std::stop_token& stop) const {
  if (stop.stop_requested()) return base::Fail(base::Wrap("asset choice", platform::ErrCanceled));
  if (name.size() > kMaxAssetNameBytes) return base::Fail(TooLong("asset name", name.size(), kMaxAssetNameBytes));
  const std::string lower_name = base::ToLower(name);
  // The empty pattern needs its own branch, since an empty glob matches only an empty name.
  if (any_appimage_) return lower_name.ends_with(".appimage") || lower_name.ends_with(".appimage.zsync");
  return glob_.Matches(lower_name);
}

bool PreferAsset(std::string_view a, std::string_view b) {
  const std::string lower_a = base::ToLower(a);
  const std::string lower_b = base::ToLower(b);
  // The order is x86-64, then names without a known architecture, then ARM. Equal names give false
  // both ways, which lets PickBestAsset keep the first.
  if (IsX86(lower_a) != IsX86(lower_b)) return IsX86(lower_a);
  return IsArm(lower_b) && !IsArm(lower_a);
}

std::string ReleaseVersion(std::string_view tag, std::string_view name) {
  // Only one "v" goes: "vv2" gives "v2", and a bare "v" leaves nothing, so the name is used.
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag.empty() ? name : tag);
}

}  // namespace providers
