// The localized choice over any list of entries that carry a Lang.
#pragma once

#include <string_view>
#include <vector>

#include "internal/adapter/appstream/locale.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {

template <typename Entry>
const Entry* PickLocalizedEntry(const std::vector<Entry>& entries, const Locales& locales) {
  if (entries.empty()) return nullptr;
  for (const std::string& locale : locales) {
    for (const Entry& e : entries) {
      if (EqualFold(e.Lang, locale)) return &e;
    }
    for (const Entry& e : entries) {
      if (!e.Lang.empty() && EqualFold(LanguagePart(e.Lang), locale)) return &e;
    }
  }
  for (const Entry& e : entries) {
    if (e.Lang.empty()) return &e;
  }
  return &entries.front();
}

// Whether an entry in `lang` can still be chosen for `locales` once it follows
// `kept` (the entries kept so far, in order). Reading for display drops the
// others: the choice over the kept entries equals the choice over all of them.
template <typename Entry>
bool MayBePicked(const std::vector<Entry>& kept, std::string_view lang, const Locales& locales) {
  if (kept.empty()) return true;
  for (const std::string& locale : locales) {
    if (LangMatchesLocale(lang, locale)) return true;
  }
  if (!lang.empty()) return false;
  for (const Entry& e : kept) {
    if (e.Lang.empty()) return false;
  }
  return true;
}

}  // namespace appstream
