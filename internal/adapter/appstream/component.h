// One AppStream component as read from a catalogue or a metainfo document,
// and the mapping of a component to what the store shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/appstream/locale.h"
#include "pkg/storeapi/records.h"

namespace appstream {

// A text in one language; an empty Lang is the untranslated text.
struct localizedText {
  std::string Lang;
  std::string Text;
  bool operator==(const localizedText&) const = default;
};

// Markup in one language; Inner is the element's inner markup as written.
struct localizedXML {
  std::string Lang;
  std::string Inner;
  bool operator==(const localizedXML&) const = default;
};

struct developer {
  std::vector<localizedText> Names;
  bool operator==(const developer&) const = default;
};

struct url {
  std::string Type;
  std::string Ref;
  bool operator==(const url&) const = default;
};

struct icon {
  std::string Type;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Path;  // a file name, a URL or a stock name
  bool operator==(const icon&) const = default;
};

struct image {
  std::string Type;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string URL;
  bool operator==(const image&) const = default;
};

struct screenshot {
  std::string Type;
  std::vector<localizedText> Captions;
  std::vector<image> Images;
  bool operator==(const screenshot&) const = default;
};

struct release {
  std::string Version;
  std::string Date;
  std::string Timestamp;
  std::vector<localizedXML> Descriptions;
  bool operator==(const release&) const = default;
};

struct contentAttribute {
  std::string ID;
  std::string Value;
  bool operator==(const contentAttribute&) const = default;
};

struct contentRating {
  std::string Type;
  std::vector<contentAttribute> Attributes;
  bool operator==(const contentRating&) const = default;
};

struct customValue {
  std::string Key;
  std::string Text;
  bool operator==(const customValue&) const = default;
};

struct translation {
  std::string Locale;
  bool operator==(const translation&) const = default;
};

struct bundle {
  std::string Type;
  std::string Text;
  bool operator==(const bundle&) const = default;
};

struct SummaryAndDescription {
  std::string Summary;
  std::string Description;  // plain text
  bool operator==(const SummaryAndDescription&) const = default;
};

struct Component {
  std::string Type;
  std::string ID;
  std::vector<localizedText> Names;
  std::vector<localizedText> Summaries;
  std::vector<localizedXML> Descriptions;
  developer Developer;
  std::vector<localizedText> DeveloperLegacy;
  std::string ProjectGroup;
  std::vector<url> URLs;
  std::vector<icon> Icons;
  std::vector<std::string> Categories;
  std::vector<std::string> Keywords;
  std::vector<screenshot> Screenshots;
  std::vector<release> Releases;
  contentRating ContentRating;
  std::vector<translation> Translations;
  std::string ProjectLicense;
  std::vector<std::string> Extends;
  bundle Bundle;
  std::vector<customValue> Custom;
  std::vector<customValue> Metadata;

  // The store's AppStream record of this component, with `origin` as its
  // origin remote; no record when the component carries nothing worth showing.
  std::optional<storeapi::AppStream> ToAppStream(std::string_view origin,
                                                 const Locales& locales = PreferredLocales()) const;

  // The localized summary as written and the localized description as plain text.
  SummaryAndDescription SummaryDescription(const Locales& locales = PreferredLocales()) const;

  // The best icon: a "file://" URL of a cached icon found under `icon_base`,
  // else the remote icon URL, else the stock name; empty when there is none.
  std::string IconPath(std::string_view icon_base) const;

  // Icon URLs by pixel size; empty when there are none.
  std::map<int64_t, std::string> IconPaths(std::string_view icon_base) const;

  bool operator==(const Component&) const = default;
};

// The minimum age the content attributes of a rating call for (0 when none).
int64_t contentRatingAge(const contentRating& rating);

}  // namespace appstream
