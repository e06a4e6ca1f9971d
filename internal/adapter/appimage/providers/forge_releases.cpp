/*
 * Reads a release answer as a stream of JSON events and picks one release and its best asset on
 * the way. The parser calls Value for a value, and the frames_ stack tells what that value belongs
 * to; returning true enters a list or object, whose End then pops the frame, and returning false
 * passes over it. A finished asset is checked and packed into the current release, and a finished
 * release is checked, filtered and matched against the pattern. Mismatches wait in the state of
 * their release or asset until it ends, because a later member may still replace the faulty one.
 */
#include "internal/adapter/appimage/providers/forge_releases.h"

#include <array>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/json_reader.h"
#include "internal/platform/packed_texts.h"

namespace providers {
namespace {

using platform::JsonKind;
using platform::JsonValue;

// The fields read, in the order in which their errors count, with the type
// each wants.
enum ReleaseField { kTagName, kReleaseName, kDraft, kPrerelease, kAssets };
// MemberChooser's result is used as a ReleaseField, so the names must stand in the order of the
// enum. "assets" has to stay last: the type table and wrong_kinds have entries only for the four
// fields before it.
constexpr std::array<std::string_view, 5> kReleaseFields{"tag_name", "name", "draft", "prerelease", "assets"};
constexpr std::array<std::string_view, 4> kReleaseTypes{"text", "text", "boolean", "boolean"};
enum AssetField { kAssetName, kDownloadURL, kSize, kDigest };
constexpr std::array<std::string_view, 4> kAssetFields{"name", "browser_download_url", "size", "digest"};
constexpr std::array<std::string_view, 4> kAssetTypes{"text", "text", "64-bit integer", "text"};

// An asset of a packed list, its texts viewing the list.
struct PackedAsset {
  std::string_view name;
  std::string_view browser_download_url;
  std::string_view digest;
  std::int64_t size = 0;

  ForgeAsset Copy() const {
    return ForgeAsset{std::string(name), std::string(browser_download_url), size, std::string(digest)};
  }
};

// The asset at `at`, moving `at` past it.
PackedAsset ReadAsset(std::string_view packed, std::size_t& at) {
  // The reads must follow the order in which ForgeAssets::Add appends: name, address, digest, then
  // size, which is not the field order of ForgeAsset.
  PackedAsset asset;
  asset.name = platform::ReadPackedText(packed, at);
  asset.browser_download_url = platform::ReadPackedText(packed, at);
  asset.digest = platform::ReadPackedText(packed, at);
  // Undoes the cast in Add, so a negative size survives the packing: -1 is stored as the largest
  // unsigned value and comes back as -1.
  asset.size = static_cast<std::int64_t>(platform::ReadPackedNumber(packed, at));
  return asset;
}

// What one release has given so far. A member is read into the field that
// MemberChooser gives, in place of what the field read before; a member of
// the wrong kind is remembered by its kind until the release ends.
struct ReleaseState {
  ForgeRelease release;
  MemberChooser<5> members{kReleaseFields};
  std::array<std::optional<std::string_view>, 4> wrong_kinds;  // of the fields before "assets"
  std::optional<std::string> assets_error;                      // the first of the assets read
};

// The same bookkeeping for one asset. No asset field is a list, so each of the four can have a
// wrong kind recorded here.
struct AssetState {
  ForgeAsset asset;
  MemberChooser<4> members{kAssetFields};
  std::array<std::optional<std::string_view>, 4> wrong_kinds;
};

// The parser's events for an answer, picking as the releases end.
class ReleaseReader final : public platform::JsonEvents {
 public:
  ReleaseReader(bool single, std::string_view tag, bool allow_prereleases, const AssetPattern& pattern,
                std::stop_token stop)
      : single_(single), tag_(tag), allow_prereleases_(allow_prereleases), pattern_(pattern), stop_(std::move(stop)) {}

  // After the first error, the rest of the answer is only checked to be JSON.
  bool Value(JsonValue& value) override {
    if (error_) return false;
    if (frames_.empty()) return single_ ? TakeRelease(value) : TakeList(value);
    switch (frames_.back()) {
      case Frame::kList: return TakeRelease(value);
      case Frame::kRelease: return TakeReleaseMember(value);
      case Frame::kAssets: return TakeAsset(value);
      case Frame::kAsset: return TakeAssetMember(value);
    }
    return false;
  }

  void End() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::kAsset) FinishAsset();
    if (frame == Frame::kRelease) FinishRelease();
  }

  // Moves the pick out, so it may be called once, after the whole answer has been read.
  base::Result<std::optional<ForgePick>> Finish() && {
    if (error_) return base::Fail(*error_);
    return std::move(pick_);
  }

 private:
  enum class Frame { kList, kRelease, kAssets, kAsset };

  bool Enter(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  // Null is an empty list, as it is an empty release, which has no asset to pick.
  bool TakeList(const JsonValue& value) {
    if (value.kind == JsonKind::kList) return Enter(Frame::kList);
    if (value.kind != JsonKind::kNull) error_ = base::Error(NotAListError("release list"));
    return false;
  }

  bool TakeRelease(const JsonValue& value) {
    if (value.kind == JsonKind::kObject) {
      // Starts from nothing for each release; otherwise one without a "tag_name" would keep the
      // tag, assets or errors of the release before it.
      release_ = ReleaseState();
      return Enter(Frame::kRelease);
    }
    if (value.kind != JsonKind::kNull) {
      error_ = base::Error(NotAnObjectError(platform::JsonKindName(value.kind), "release"));
    }
    return false;
  }

  bool TakeReleaseMember(JsonValue& value) {
    // No field comes back for a member that is unknown or that loses to a better spelling already
    // read: after "tag_name":"a", a "Tag_Name":5 is passed over and causes no error.
    const auto field = release_.members.Choose(value.key);
    if (!field) return false;
    ForgeRelease& release = release_.release;
    if (*field == kAssets) {
      // A later "assets" replaces the earlier one together with its error, so a list followed by
      // "assets":null leaves the release without assets.
      release.assets = ForgeAssets();
      release_.assets_error.reset();
      if (value.kind == JsonKind::kList) return Enter(Frame::kAssets);
      if (value.kind != JsonKind::kNull) release_.assets_error = NotAListError("release.assets");
      return false;
    }
    auto& wrong_kind = release_.wrong_kinds[*field];
    // The value taken now replaces the former one, so its mismatch goes too: "TAG_NAME":5 followed
    // by "tag_name":"a" is no error.
    wrong_kind.reset();
    switch (*field) {
      case kTagName: TakeText(value, release.tag_name, wrong_kind); break;
      case kReleaseName: TakeText(value, release.name, wrong_kind); break;
      // Only kDraft and kPrerelease get here. The flag is cleared first so that null means false,
      // even where "DRAFT":true came before "draft":null.
      default: {
        bool& flag = *field == kDraft ? release.draft : release.prerelease;
        flag = false;
        if (value.kind == JsonKind::kBoolean) {
          flag = value.boolean;
        } else if (value.kind != JsonKind::kNull) {
          wrong_kind = platform::JsonKindName(value.kind);
        }
      }
    }
    return false;
  }

  // A null asset is an empty one, which has no name. After an asset in error
  // the others are not read.
  bool TakeAsset(const JsonValue& value) {
    if (release_.assets_error) return false;
    if (value.kind == JsonKind::kObject) {
      asset_ = AssetState();
      return Enter(Frame::kAsset);
    }
    if (value.kind != JsonKind::kNull) {
      release_.assets_error = NotAnObjectError(platform::JsonKindName(value.kind), "asset");
    }
    return false;
  }

  bool TakeAssetMember(JsonValue& value) {
    const auto field = asset_.members.Choose(value.key);
    if (!field) return false;
    ForgeAsset& asset = asset_.asset;
    auto& wrong_kind = asset_.wrong_kinds[*field];
    wrong_kind.reset();
    switch (*field) {
      case kAssetName: TakeText(value, asset.name, wrong_kind); break;
      case kDownloadURL: TakeText(value, asset.browser_download_url, wrong_kind); break;
      case kDigest: TakeText(value, asset.digest, wrong_kind); break;
      default:
        asset.size = 0;
        // Only a number that fits 64 bits has an integer: 1.5 and 9223372036854775808 have none
        // and are recorded as a wrong kind, while null leaves the size at 0.
        if (value.integer) {
          asset.size = *value.integer;
        } else if (value.kind != JsonKind::kNull) {
          wrong_kind = platform::JsonKindName(value.kind);
        }
    }
    return false;
  }

  // Once a release is picked, those after it are only checked.
  void FinishAsset() {
    // This check comes before the look at pick_, so a faulty asset fails the answer even in a
    // release after the one picked.
    if (auto error = FirstMismatch(asset_.wrong_kinds, "asset", kAssetFields, kAssetTypes)) {
      release_.assets_error = std::move(error);
      return;
    }
    if (!pick_ && IsCandidateName(asset_.asset.name, NameBytes::kUtf8)) release_.release.assets.Add(asset_.asset);
  }

  void FinishRelease() {
    // The release's own fields count before its assets, whatever their order in the text: a bad
    // digest followed by "draft":"no" reports the draft.
    if (auto error = FirstMismatch(release_.wrong_kinds, "release", kReleaseFields, kReleaseTypes)) {
      error_ = base::Error(std::move(*error));
      return;
    }
    if (release_.assets_error) {
      error_ = base::Error(std::move(*release_.assets_error));
      return;
    }
    ForgeRelease& release = release_.release;
    // Filtering comes after the checks above, so a draft or a release with another tag still fails
    // the answer when its members are of the wrong type.
    if (pick_ || !Allowed(release)) return;
    // Names views the packed assets of this release, so the release must stay in place until the
    // choice is made.
    auto best = PickBestAsset(release.assets.Names(), pattern_, stop_);
    if (!best) {
      error_ = best.error();
    } else if (*best) {
      // The asset is copied out before the release is moved on the next line, since At reads from
      // release.assets.
      ForgeAsset asset = release.assets.At(**best);
      pick_ = ForgePick{std::move(release), std::move(asset)};
    }
  }

  bool Allowed(const ForgeRelease& release) const {
    // Naming a tag does not lift this rule: a pre-release tagged "v2" is refused for the tag "v2"
    // unless pre-releases are allowed.
    if ((release.draft || release.prerelease) && !allow_prereleases_) return false;
    // "latest" is not compared with tag names; like an empty tag, it accepts the first release
    // that passes the rule above.
    const bool wants_tag = !tag_.empty() && tag_ != "latest";
    return !wants_tag || release.tag_name == tag_;
  }

  const bool single_;
  // The tag and the pattern belong to the caller and must outlive the reader.
  const std::string_view tag_;
  const bool allow_prereleases_;
  const AssetPattern& pattern_;
  const std::stop_token stop_;
  std::vector<Frame> frames_;
  ReleaseState release_;
  AssetState asset_;
  std::optional<ForgePick> pick_;
  std::optional<base::Error> error_;
};

}  // namespace

void ForgeAssets::Add(const ForgeAsset& asset) {
  platform::AppendPackedText(packed_, asset.name);
  platform::AppendPackedText(packed_, asset.browser_download_url);
  platform::AppendPackedText(packed_, asset.digest);
  platform::AppendPackedNumber(packed_, static_cast<std::uint64_t>(asset.size));
  ++count_;
}

// The views point into packed_, so a later Add, which may move its bytes, makes them invalid.
std::vector<std::string_view> ForgeAssets::Names() const {
  std::vector<std::string_view> names;
  names.reserve(count_);
  for (std::size_t at = 0; at < packed_.size();) names.emplace_back(ReadAsset(packed_, at).name);
  return names;
}

ForgeAsset ForgeAssets::At(std::size_t index) const {
  std::size_t at = 0;
  // Packed assets differ in length, so there is no jumping to an index: At(2) reads and drops two
  // assets first, and its cost grows with the index.
  for (std::size_t i = 0; i < index; ++i) ReadAsset(packed_, at);
  return ReadAsset(packed_, at).Copy();
}

std::optional<ForgeAsset> ForgeAssets::Named(std::string_view name) const {
  for (std::size_t at = 0; at < packed_.size();) {
    const PackedAsset asset = ReadAsset(packed_, at);
    if (asset.name == name) return asset.Copy();
  }
  return std::nullopt;
}

// For example, ("latest", false) gives true, while ("v1", false) and ("", true) give false.
bool UsesLatestAddress(std::string_view tag, bool allow_prereleases) {
  return !allow_prereleases && (tag.empty() || tag == "latest");
}

base::Result<std::optional<ForgePick>> PickForgeRelease(std::string_view body, bool single, std::string_view tag,
                                                        bool allow_prereleases, const AssetPattern& pattern,
                                                        std::stop_token stop) {
  ReleaseReader reader(single, tag, allow_prereleases, pattern, std::move(stop));
  // Broken JSON is reported ahead of an error the reader has noted, because Finish is reached only
  // when the whole body has parsed.
  if (auto read = platform::ReadJsonEvents(body, reader); !read) return base::Fail(read.error());
  return std::move(reader).Finish();
}

}  // namespace providers
