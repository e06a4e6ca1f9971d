// The summaries and bodies of the desktop notices. Bodies use the
// notification service's body markup, so names and versions are escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/storeapi/records.h"

namespace notifications {

// "&", "<" and ">" as markup entities.
std::string EscapeMarkup(std::string_view text);

// "1 update available", "3 updates available".
std::string UpdatesSummary(std::size_t count);

// Per backend, in the order backends first appear: "\n<b>flatpak</b>: 5",
// then up to three "\n  • name → version" lines and "\n  …and 2 more".
std::string FormatBody(const std::vector<storeapi::UpdateInfo>& updates);

struct Texts {
  std::string summary;
  std::string body;
};
// The notice of a staged or available operating-system update; empty texts
// when there is neither.
Texts OSTexts(const storeapi::OSStatus& status);

}  // namespace notifications
