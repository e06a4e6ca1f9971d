// Component to the store's display data: the AppStream record, the summary
// and the description.
#include <algorithm>

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/component_texts.h"
#include "internal/adapter/appstream/description_language.h"
#include "internal/adapter/appstream/locale_pick.h"
#include "internal/adapter/appstream/markup.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {
namespace {

constexpr std::string_view kVerificationPrefix = "flathub::verification::";

// The view points into the chosen entry, so it is valid only while the entries are. The branch is
// settled at compile time by whether the entry type has an Inner member; other types must have
// Text.
template <typename Entry>
std::string_view PickText(const std::vector<Entry>& entries, const Locales& locales) {
  const Entry* e = PickLocalizedEntry(entries, locales);
  if (e == nullptr) return {};
  if constexpr (requires { e->Inner; }) {
    return e->Inner;
  } else {
    return e->Text;
  }
}

std::string pickDeveloper(const Component& c, const Locales& locales) {
  std::string_view name = PickText(c.Developer.Names, locales);
  // The older list is asked only when the first gives an empty name. Any name there wins, even in
  // a foreign language, over a better locale match in the older list.
  if (name.empty()) name = PickText(c.DeveloperLegacy, locales);
  return std::string(name);
}

void setIfEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

void applyLinks(const Component& c, storeapi::AppStream& out) {
  struct Link {
    std::string_view type;
    std::string storeapi::AppStream::*field;
  };
  // Each row ties a link type to the member it fills, so a further type needs only a row. Types
  // without a row are ignored.
  static constexpr Link kLinks[] = {
      {"help", &storeapi::AppStream::HelpURL},
      {"donation", &storeapi::AppStream::DonationURL},
      {"translate", &storeapi::AppStream::TranslateURL},
      {"bugtracker", &storeapi::AppStream::BugtrackerURL},
      {"contribute", &storeapi::AppStream::ContributeURL},
      {"vcs-browser", &storeapi::AppStream::VCSBrowserURL},
  };
  for (const url& u : c.URLs) {
    if (u.Ref.empty()) continue;
    for (const Link& link : kLinks) {
      if (u.Type == link.type) {
        // The first non-empty URL of a type is kept and later ones are dropped.
        setIfEmpty(out.*link.field, u.Ref);
        break;
      }
    }
  }
}

std::string providerDisplayName(std::string_view provider) {
  if (provider == "github") return "GitHub";
  if (provider == "gitlab" || provider == "kde_gitlab" || provider == "gnome_gitlab") return "GitLab";
  if (provider == "google") return "Google";
  return std::string(provider);
}

std::string formatLogin(std::string_view login, std::string_view provider) {
  std::string out(login);
  if (!provider.empty()) {
    out += " on ";
    out += providerDisplayName(provider);
  }
  return out;
}

void applyVerification(const Component& c, storeapi::AppStream& out) {
  // Keyed by the rest of the key; the few keys keep a linear table cheap.
  std::vector<std::pair<std::string_view, std::string_view>> table;
  auto collect = [&](const std::vector<customValue>& values) {
    for (const customValue& v : values) {
      if (!v.Key.starts_with(kVerificationPrefix)) continue;
      const std::string_view key = std::string_view(v.Key).substr(kVerificationPrefix.size());
      const std::string_view value = TrimSpace(v.Text);
      auto it = std::find_if(table.begin(), table.end(), [&](const auto& kv) { return kv.first == key; });
      if (it == table.end()) {
        table.emplace_back(key, value);
      } else {
        // A repeated key takes the last value. As Metadata is collected after Custom, it overrides
        // Custom.
        it->second = value;
      }
    }
  };
  collect(c.Custom);
  collect(c.Metadata);
  auto get = [&](std::string_view key) -> std::string_view {
    for (const auto& [k, v] : table) {
      if (k == key) return v;
    }
    return {};
  };
  // The value must be exactly "true" once trimmed; "True" or a missing key leaves the record
  // unverified and the other keys unused.
  if (get("verified") != "true") return;
  out.Verified = true;
  const std::string_view method = get("method");
  if (method == "website") {
    out.VerifiedBy = std::string(get("website"));
  } else if (method == "login_provider") {
    const std::string_view login = get("login_name");
    // Without a login name the record stays verified but VerifiedBy is not set. Login "dev" with
    // provider "kde_gitlab" gives "dev on GitLab"; without a provider it gives just "dev".
    if (!login.empty()) out.VerifiedBy = formatLogin(login, get("login_provider"));
  }
}

std::vector<storeapi::Screenshot> mapScreenshots(const Component& c, const Locales& locales) {
  std::vector<storeapi::Screenshot> out;
  for (const screenshot& s : c.Screenshots) {
    const image* source = nullptr;
    const image* thumbnail = nullptr;
    for (const image& img : s.Images) {
      if (img.Type == "source") {
        // The last source image wins, but among thumbnails the widest does, and the first on a
        // tie: widths 224, 752 and 624 give 752. A thumbnail without a positive width is passed
        // over.
        source = &img;
      } else if (img.Type == "thumbnail" && img.Width > 0 && (thumbnail == nullptr || img.Width > thumbnail->Width)) {
        thumbnail = &img;
      }
    }
    storeapi::Screenshot shot;
    if (source != nullptr) shot.URL = source->URL;
    if (thumbnail != nullptr) {
      shot.Thumbnail = thumbnail->URL;
      // A screenshot with only a thumbnail shows it at full size as well. One with neither URL is
      // dropped, so the result can be shorter than the component's list.
      if (shot.URL.empty()) shot.URL = thumbnail->URL;
    }
    if (shot.URL.empty()) continue;
    shot.Caption = std::string(PickText(s.Captions, locales));
    out.push_back(std::move(shot));
  }
  return out;
}

std::vector<storeapi::Release> mapReleases(const Component& c, const std::vector<std::string>& notes) {
  std::vector<storeapi::Release> out;
  out.reserve(c.Releases.size());
  for (std::size_t i = 0; i < c.Releases.size(); ++i) {
    const release& r = c.Releases[i];
    // Notes are matched to releases by position, so the caller must pass at least one per release,
    // in the same order. Timestamp stands in only when Date is empty.
    out.push_back({r.Version, r.Date.empty() ? r.Timestamp : r.Date, notes[i]});
  }
  return out;
}

}  // namespace

ComponentTexts ReadComponentTexts(const Component& c, const Locales& locales) {
  ComponentTexts texts;
  texts.description = ReadMarkup(PickDescription(c.Descriptions, locales));
  texts.release_notes.reserve(c.Releases.size());
  // One note is added for each release, even if its text is empty, which keeps the positions that
  // mapReleases relies on.
  for (const release& r : c.Releases) texts.release_notes.push_back(StripMarkup(PickDescription(r.Descriptions, locales)));
  return texts;
}

// The texts must have been read from this same component, as release notes are joined by index.
// They come in as an argument, so a caller that already holds them need not parse the markup
// again.
std::optional<storeapi::AppStream> MapAppStream(const Component& c, std::string_view origin, const Locales& locales,
                                                const ComponentTexts& texts) {
  storeapi::AppStream out;
  out.Developer = pickDeveloper(c, locales);
  out.ProjectGroup = c.ProjectGroup;
  out.Categories = c.Categories;
  out.Keywords = c.Keywords;
  out.OriginRemote = std::string(origin);
  if (!c.ContentRating.Type.empty()) out.ContentRating = c.ContentRating.Type;
  out.ContentRatingAge = contentRatingAge(c.ContentRating);
  applyVerification(c, out);
  applyLinks(c, out);
  for (const translation& t : c.Translations) {
    if (!t.Locale.empty()) out.Translations.push_back(t.Locale);
  }
  out.Screenshots = mapScreenshots(c, locales);
  out.Releases = mapReleases(c, texts.release_notes);
  out.Paragraphs = texts.description.Paragraphs;

  // Links, content rating, verification, translations and the origin do not count here: a
  // component with nothing but a help link gives no record.
  const bool worth_showing = !out.Categories.empty() || !out.Keywords.empty() || !out.Screenshots.empty() ||
                             !out.Releases.empty() || !out.Paragraphs.empty() || !out.Developer.empty() ||
                             !out.ProjectGroup.empty();
  if (!worth_showing) return std::nullopt;
  return out;
}

std::optional<storeapi::AppStream> Component::ToAppStream(std::string_view origin, const Locales& locales) const {
  return MapAppStream(*this, origin, locales, ReadComponentTexts(*this, locales));
}

SummaryAndDescription Component::SummaryDescription(const Locales& locales) const {
  // The description is flattened to plain text here, whereas ToAppStream keeps it as paragraphs.
  // Both start from the same PickDescription choice.
  return {std::string(PickText(Summaries, locales)), StripMarkup(PickDescription(Descriptions, locales))};
}

}  // namespace appstream
