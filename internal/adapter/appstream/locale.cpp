/*
 * Turns the locale variables of an environment into an ordered list of languages, and uses such a
 * list to choose among translated entries. The list runs from the full locale to its bare
 * language, and the shared template in locale_pick.h walks it in that order. Both pick functions
 * copy the chosen text out and give an empty string when there are no entries.
 */
#include "internal/adapter/appstream/locale.h"

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/locale_pick.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {

namespace {

std::string firstNonEmptyEnv(const platform::Getenv& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = getenv(name);
    const std::string_view trimmed = TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

}  // namespace

Locales LocalesFromEnvironment(const platform::Getenv& getenv) {
  std::string value = firstNonEmptyEnv(getenv);
  if (const std::size_t dot = value.find('.'); dot != std::string::npos) value.resize(dot);
  if (const std::size_t at = value.find('@'); at != std::string::npos) value.resize(at);
  // Tested after the cuts, so "C.UTF-8" counts as C and ".UTF-8" as blank. The comparison minds
  // case: "posix" is kept as a locale.
  if (value.empty() || value == "C" || value == "POSIX") return {};
  Locales locales{value};
  if (const std::size_t sep = value.find_first_of("_-"); sep != std::string::npos && sep > 0) {
    locales.push_back(value.substr(0, sep));
  }
  return locales;
}

const Locales& PreferredLocales() {
  static const Locales locales = LocalesFromEnvironment(platform::ProcessGetenv);
  return locales;
}

std::string_view LanguagePart(std::string_view lang) {
  const std::size_t sep = lang.find_first_of("_-");
  if (sep == std::string_view::npos || sep == 0) return lang;
  return lang.substr(0, sep);
}

bool LangMatchesLocale(std::string_view lang, std::string_view locale) {
  // Only the entry's tag is cut, never the locale: "de_AT" matches "de", but "de" does not match
  // "de_CH". An untranslated entry matches by equality alone.
  return EqualFold(lang, locale) || (!lang.empty() && EqualFold(LanguagePart(lang), locale));
}

std::string pickLocalizedText(const std::vector<localizedText>& entries, const Locales& locales) {
  const localizedText* e = PickLocalizedEntry(entries, locales);
  return e == nullptr ? std::string() : e->Text;
}

std::string pickLocalizedXML(const std::vector<localizedXML>& entries, const Locales& locales) {
  const localizedXML* e = PickLocalizedEntry(entries, locales);
  return e == nullptr ? std::string() : e->Inner;
}

}  // namespace appstream
