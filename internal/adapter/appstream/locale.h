// The user's preferred languages and the choice of a localized text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/user_dirs.h"

namespace appstream {

struct localizedText;
struct localizedXML;

using Locales = std::vector<std::string>;

// The preferred locales for an environment: the first of LC_ALL, LC_MESSAGES
// and LANG that is not blank, without its encoding and modifier, followed by
// its language alone ("de_DE.UTF-8" gives de_DE and de); none for C and POSIX.
Locales LocalesFromEnvironment(const platform::Getenv& getenv);

// The preferred locales of this process, computed from its environment on the
// first call and fixed from then on.
const Locales& PreferredLocales();

// The language part of a language tag: the text before its first "_" or "-"
// when that is not its first character, else the whole tag.
std::string_view LanguagePart(std::string_view lang);

// Whether an entry in language `lang` matches `locale`, exactly or by its
// language part, ignoring case.
bool LangMatchesLocale(std::string_view lang, std::string_view locale);

// The entry to show for the locales: for each locale in turn an exact match,
// else a match of the entry's language part; then the untranslated entry;
// then the first entry. Empty when there are no entries. A description also
// weighs the translations of its paragraphs: see PickDescription.
std::string pickLocalizedText(const std::vector<localizedText>& entries, const Locales& locales);
std::string pickLocalizedXML(const std::vector<localizedXML>& entries, const Locales& locales);

}  // namespace appstream
