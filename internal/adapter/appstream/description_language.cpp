#include "internal/adapter/appstream/description_language.h"

#include <string>

#include "internal/adapter/appstream/locale_pick.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {
namespace {

using Kind = MarkupTokenizer::Kind;

bool IsUnitTag(std::string_view name) { return name == "p" || name == "li"; }

// Calls `f(step, token)` for every token of a markup fragment up to its end
// or its first malformed token, as the markup readers see it.
template <typename F>
void WalkUnits(std::string_view markup, F&& f) {
  std::string doc;
  doc.reserve(markup.size() + 13);
  doc.append("<root>").append(markup).append("</root>");
  MarkupTokenizer tokens(doc);
  UnitWalker units;
  for (;;) {
    const MarkupTokenizer::Token t = tokens.Next();
    if (t.kind == Kind::kEnd || t.kind == Kind::kMalformed) return;
    if (!f(units.Take(t), t)) return;
  }
}

// One language present in a description: rule 1.
struct PresentLanguage {
  std::string_view Lang;
  std::size_t element;
  std::string lang_storage;  // a unit's language, decoded from the markup
};

}  // namespace

UnitWalker::Step UnitWalker::Take(const MarkupTokenizer::Token& t) {
  if (depth_ > 0) {
    const std::size_t unit = units_ - 1;
    if (t.kind == Kind::kStartTag) ++depth_;
    if (t.kind == Kind::kEndTag) --depth_;
    return {unit, false};
  }
  if (t.kind == Kind::kStartTag && IsUnitTag(t.name)) {
    depth_ = 1;
    return {units_++, true};
  }
  return {};
}

DescriptionChoice PickDescription(const std::vector<localizedXML>& descriptions, const Locales& locales) {
  std::vector<PresentLanguage> present;
  present.reserve(descriptions.size());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const localizedXML& d = descriptions[i];
    if (!d.Lang.empty() || !MayHoldTranslatedUnits(d.Inner)) {
      present.push_back({d.Lang, i, {}});
      continue;
    }
    // An untranslated element whose units all carry a language holds no
    // untranslated text: only their languages are present.
    std::vector<PresentLanguage> units;
    bool untranslated = false;
    WalkUnits(d.Inner, [&](UnitWalker::Step step, const MarkupTokenizer::Token& t) {
      if (!step.opens) return true;
      if (t.lang.empty()) {
        untranslated = true;
      } else {
        units.push_back({{}, i, std::string(t.lang)});
      }
      return true;
    });
    if (untranslated || units.empty()) present.push_back({d.Lang, i, {}});
    for (PresentLanguage& u : units) present.push_back(std::move(u));
  }
  for (PresentLanguage& p : present) {
    if (!p.lang_storage.empty()) p.Lang = p.lang_storage;
  }
  const PresentLanguage* chosen = PickLocalizedEntry(present, locales);
  if (chosen == nullptr) return {};
  const localizedXML& shown = descriptions[chosen->element];
  return {shown.Inner, shown.Lang, std::string(chosen->Lang)};
}

std::vector<bool> KeptUnits(const DescriptionChoice& choice) {
  std::vector<bool> kept;
  const bool own_language = EqualFold(choice.language, choice.own_lang);
  // The untranslated unit that a following unit may still translate (rule 4).
  std::size_t open = UnitWalker::kNone;
  std::string open_tag;
  WalkUnits(choice.markup, [&](UnitWalker::Step step, const MarkupTokenizer::Token& t) {
    if (step.opens) {
      if (t.lang.empty()) {
        kept.push_back(true);
        open = own_language ? UnitWalker::kNone : step.unit;
        open_tag = t.name;
      } else {
        const bool chosen = EqualFold(t.lang, choice.language);
        kept.push_back(chosen);
        if (chosen && open != UnitWalker::kNone && open_tag == t.name) kept[open] = false;
      }
    } else if (step.unit == UnitWalker::kNone && (t.kind == Kind::kStartTag || t.kind == Kind::kEndTag)) {
      open = UnitWalker::kNone;  // another element, or the end of the list, ends the translations
    }
    return true;
  });
  return kept;
}

}  // namespace appstream
