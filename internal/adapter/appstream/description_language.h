// The language a description is shown in.
//
// Catalogues translate a description in two ways, sometimes both in one
// component: as whole elements (<description xml:lang="de">), or paragraph by
// paragraph inside one untranslated element, each untranslated paragraph or
// list item followed by its translations:
//
//   <description>
//     <p>English.</p><p xml:lang="de">Deutsch.</p><p xml:lang="fr">Français.</p>
//     <ul><li>One</li><li xml:lang="de">Eins</li><li>Two</li></ul>
//   </description>
//
// A unit below is an outermost <p> or <li> of a description; a unit without
// xml:lang is untranslated. The rule, for descriptions and release notes alike:
//
//  1. The languages present are, in document order, each description
//     element's own language and, inside an untranslated element, the
//     xml:lang of each of its units.
//  2. The localized choice (the same as for names and summaries) picks one of
//     them: the chosen language. The element it was found in is shown.
//  3. When the chosen language is that element's own (a translated element,
//     or the untranslated text because no translation matched), its
//     untranslated units are kept and units in any other language dropped.
//  4. Otherwise the choice is a paragraph translation: units in the chosen
//     language are kept and units in other languages dropped. An untranslated
//     unit is dropped when it is translated, that is when a unit in the chosen
//     language follows it among the units of the same tag that come directly
//     after it (nothing but translations between them). An untranslated unit
//     without a translation stays, so a partly translated description is
//     shown whole, in the untranslated language where the translation lacks.
//
// Languages compare ignoring case. With the locales de_DE and de, "de_DE"
// units win over "de" ones, "de" ones over untranslated ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/locale.h"
#include "internal/adapter/appstream/markup_tokenizer.h"

namespace appstream {

// The description to show of a list of description elements.
struct DescriptionChoice {
  std::string_view markup;    // the inner markup of the element shown; empty when there is none
  std::string_view own_lang;  // that element's language
  std::string language;       // the chosen language
};

DescriptionChoice PickDescription(const std::vector<localizedXML>& descriptions, const Locales& locales);

// Follows the units through the tokens of a markup fragment.
class UnitWalker {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Step {
    std::size_t unit = kNone;  // the unit the token belongs to; kNone outside units
    bool opens = false;        // the token is the unit's start tag
  };
  Step Take(const MarkupTokenizer::Token& t);

 private:
  std::size_t units_ = 0;
  int depth_ = 0;  // > 0 inside a unit
};

// Which units of the shown element rule 3 or 4 keeps, by their index.
std::vector<bool> KeptUnits(const DescriptionChoice& choice);

// Whether the shown element needs units dropped at all: only markup that
// names a language can hold a unit in another one.
inline bool MayHoldTranslatedUnits(std::string_view markup) { return markup.find("lang") != std::string_view::npos; }

}  // namespace appstream
