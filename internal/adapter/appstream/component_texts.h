// The texts of a component that come from its markup. They depend only on the
// component and the locales, so the catalogue index reads them once per load
// instead of on every answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/markup.h"

namespace appstream {

struct ComponentTexts {
  MarkupText description;                  // the localized description
  std::vector<std::string> release_notes;  // plain text, one per release in order
};

ComponentTexts ReadComponentTexts(const Component& c, const Locales& locales);

// ToAppStream with the markup already read; the component's description
// elements are not looked at.
std::optional<storeapi::AppStream> MapAppStream(const Component& c, std::string_view origin, const Locales& locales,
                                                const ComponentTexts& texts);

}  // namespace appstream
