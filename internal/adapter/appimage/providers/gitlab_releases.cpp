#include "internal/adapter/appimage/providers/gitlab_releases.h"

#include <array>
#include <vector>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/json_reader.h"

namespace providers {
namespace {

using platform::JsonKind;
using platform::JsonValue;

// The fields read, in the order in which their errors count; all but
// "assets" and "links" are texts.
enum ReleaseField { kTagName, kReleaseName, kAssets };
constexpr std::array<std::string_view, 3> kReleaseFields{"tag_name", "name", "assets"};
constexpr std::array<std::string_view, 1> kAssetsFields{"links"};
enum LinkField { kLinkName, kURL, kDirectURL };
constexpr std::array<std::string_view, 3> kLinkFields{"name", "url", "direct_asset_url"};
constexpr std::array<std::string_view, 3> kTexts{"text", "text", "text"};

// What one release has given so far. A member is read into the field that
// MemberChooser gives, in place of what the field read before; a member of
// the wrong kind is remembered by its kind until the release ends.
struct ReleaseState {
  GitLabRelease release;
  MemberChooser<3> members{kReleaseFields};
  std::array<std::optional<std::string_view>, 2> wrong_kinds;  // of the fields before "assets"
  MemberChooser<1> assets_members{kAssetsFields};
  std::optional<std::string> assets_error;  // the first of "assets" and its links
};

struct LinkState {
  std::array<std::string, 3> fields;
  MemberChooser<3> members{kLinkFields};
  std::array<std::optional<std::string_view>, 3> wrong_kinds;
};

// The parser's events for a release list, choosing as the releases end.
class ReleaseReader final : public platform::JsonEvents {
 public:
  explicit ReleaseReader(std::string_view tag) : tag_(tag == "latest" ? std::string_view() : tag) {}

  // After the first error, the rest of the answer is only checked to be JSON.
  bool Value(JsonValue& value) override {
    if (error_) return false;
    if (frames_.empty()) return TakeList(value);
    switch (frames_.back()) {
      case Frame::kList: return TakeRelease(value);
      case Frame::kRelease: return TakeReleaseMember(value);
      case Frame::kAssets: return TakeAssetsMember(value);
      case Frame::kLinks: return TakeLink(value);
      case Frame::kLink: return TakeLinkMember(value);
    }
    return false;
  }

  void End() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::kLink) FinishLink();
    if (frame == Frame::kRelease) FinishRelease();
  }

  base::Result<std::optional<GitLabRelease>> Finish() && {
    if (error_) return base::Fail(*error_);
    return std::move(chosen_);
  }

 private:
  enum class Frame { kList, kRelease, kAssets, kLinks, kLink };

  bool Enter(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  bool TakeList(const JsonValue& value) {
    if (value.kind == JsonKind::kList) return Enter(Frame::kList);
    if (value.kind != JsonKind::kNull) error_ = base::Error(NotAListError("release list"));
    return false;
  }

  // A null release is an empty one: it has no tag and no link.
  bool TakeRelease(const JsonValue& value) {
    release_ = ReleaseState();
    if (value.kind == JsonKind::kObject) return Enter(Frame::kRelease);
    if (value.kind == JsonKind::kNull) {
      FinishRelease();
    } else {
      error_ = base::Error(NotAnObjectError(platform::JsonKindName(value.kind), "release"));
    }
    return false;
  }

  bool TakeReleaseMember(JsonValue& value) {
    const auto field = release_.members.Choose(value.key);
    if (!field) return false;
    GitLabRelease& release = release_.release;
    if (*field == kAssets) {
      release.links = ForgeAssets();
      release_.assets_members = MemberChooser<1>(kAssetsFields);
      release_.assets_error.reset();
      if (value.kind == JsonKind::kObject) return Enter(Frame::kAssets);
      if (value.kind != JsonKind::kNull) {
        release_.assets_error = NotAnObjectError(platform::JsonKindName(value.kind), "release.assets");
      }
      return false;
    }
    auto& wrong_kind = release_.wrong_kinds[*field];
    wrong_kind.reset();
    TakeText(value, *field == kTagName ? release.tag_name : release.name, wrong_kind);
    return false;
  }

  // "links" once more: the later list counts.
  bool TakeAssetsMember(const JsonValue& value) {
    if (!release_.assets_members.Choose(value.key)) return false;
    release_.release.links = ForgeAssets();
    release_.assets_error.reset();
    if (value.kind == JsonKind::kList) return Enter(Frame::kLinks);
    if (value.kind != JsonKind::kNull) release_.assets_error = NotAListError("release.assets.links");
    return false;
  }

  // A null link is an empty one, which has no name. After a link in error
  // the others are not read.
  bool TakeLink(const JsonValue& value) {
    if (release_.assets_error) return false;
    if (value.kind == JsonKind::kObject) {
      link_ = LinkState();
      return Enter(Frame::kLink);
    }
    if (value.kind != JsonKind::kNull) {
      release_.assets_error = NotAnObjectError(platform::JsonKindName(value.kind), "link");
    }
    return false;
  }

  bool TakeLinkMember(JsonValue& value) {
    const auto field = link_.members.Choose(value.key);
    if (!field) return false;
    auto& wrong_kind = link_.wrong_kinds[*field];
    wrong_kind.reset();
    TakeText(value, link_.fields[*field], wrong_kind);
    return false;
  }

  // Once a release is chosen, the links of those after it are only checked.
  void FinishLink() {
    if (auto error = FirstMismatch(link_.wrong_kinds, "link", kLinkFields, kTexts)) {
      release_.assets_error = std::move(error);
      return;
    }
    const std::string& name = link_.fields[kLinkName];
    if (chosen_ || !IsCandidateName(name, NameBytes::kUtf8)) return;
    const std::string& direct = link_.fields[kDirectURL];
    release_.release.links.Add(
        ForgeAsset{.name = name, .browser_download_url = direct.empty() ? link_.fields[kURL] : direct});
  }

  void FinishRelease() {
    if (auto error = FirstMismatch(release_.wrong_kinds, "release", kReleaseFields, kTexts)) {
      error_ = base::Error(std::move(*error));
      return;
    }
    if (release_.assets_error) {
      error_ = base::Error(std::move(*release_.assets_error));
      return;
    }
    if (chosen_ || (!tag_.empty() && release_.release.tag_name != tag_)) return;
    chosen_ = std::move(release_.release);
  }

  const std::string_view tag_;  // empty for any release
  std::vector<Frame> frames_;
  ReleaseState release_;
  LinkState link_;
  std::optional<GitLabRelease> chosen_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<std::optional<GitLabRelease>> FirstGitLabRelease(std::string_view body, std::string_view tag) {
  ReleaseReader reader(tag);
  if (auto read = platform::ReadJsonEvents(body, reader); !read) return base::Fail(read.error());
  return std::move(reader).Finish();
}

}  // namespace providers
