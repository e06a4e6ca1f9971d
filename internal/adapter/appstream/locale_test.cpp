/*
 * Checks how locales are derived from an environment and how a translated entry is chosen for
 * them. The cases are tables run in a loop, with the failing environment or case name printed, and
 * variables come from a map so the real environment plays no part. Text and markup entries are
 * both tried, as they should follow one order of choice.
 */
#include "internal/adapter/appstream/locale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/adapter/appstream/component.h"

namespace appstream {
namespace {

platform::Getenv FakeEnv(std::map<std::string, std::string> vars) {
  // The lambda owns its copy of the map, so the returned function outlives the argument. An unset
  // variable reads as an empty string, the same as one set to nothing.
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The rows cover blank variables being passed over, both separators, and the cutting of encoding
// and modifier alone and together. "_x" yields a single locale because a separator at the very
// start leaves no language to add.
TEST(LocalesFromEnvironmentTest, TakesTheFirstNonBlankVariable) {
  const struct {
    std::map<std::string, std::string> env;
    Locales expected;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE", "de"}},
      {{{"LC_ALL", "  "}, {"LC_MESSAGES", ""}, {"LANG", "de_DE.UTF-8"}}, {"de_DE", "de"}},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, {"fr_FR", "fr"}},
      {{{"LC_MESSAGES", "pt-BR"}, {"LANG", "de_DE"}}, {"pt-BR", "pt"}},
      {{{"LANG", " sr_RS@latin "}}, {"sr_RS", "sr"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr_RS", "sr"}},
      {{{"LANG", "en"}}, {"en"}},
      {{{"LANG", "_x"}}, {"_x"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "posix"}}, {"posix"}},
      {{{"LANG", ".UTF-8"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalesFromEnvironment(FakeEnv(c.env)), c.expected) << ::testing::PrintToString(c.env);
  }
}

TEST(LanguagePartTest, CutsAtTheFirstSeparatorAfterTheStart) {
  EXPECT_EQ(LanguagePart("de_AT"), "de");
  EXPECT_EQ(LanguagePart("zh-Hant-TW"), "zh");
  EXPECT_EQ(LanguagePart("de"), "de");
  EXPECT_EQ(LanguagePart("_de"), "_de");
  EXPECT_EQ(LanguagePart(""), "");
}

struct PickCase {
  const char* name;
  std::vector<localizedText> entries;
  Locales locales;
  std::string expected;
};

TEST(PickLocalizedTest, FollowsTheLocaleOrder) {
  // For en_US then en, nothing equals en_US and the language part of en_GB is "en", not "en_US".
  // The second locale then matches that part, so "Colour" is chosen before the untranslated
  // "Color".
  const std::vector<localizedText> english = {{"", "Color"}, {"en_GB", "Colour"}, {"de", "Farbe"}};
  const PickCase cases[] = {
      {"no entries", {}, {"de"}, ""},
      {"language part before untranslated", english, {"en_US", "en"}, "Colour"},
      {"exact match", english, {"de"}, "Farbe"},
      {"no match takes the untranslated", english, {"fr_FR", "fr"}, "Color"},
      {"no locales takes the untranslated", english, {}, "Color"},
      {"without untranslated the first", {{"fr", "Couleur"}, {"de", "Farbe"}}, {"es"}, "Couleur"},
      {"language part of the entry", {{"", "Name"}, {"de_AT", "Name AT"}}, {"de_DE", "de"}, "Name AT"},
      {"exact beats an earlier language match",
       {{"de_AT", "AT"}, {"de_DE", "DE"}},
       {"de_DE", "de"},
       "DE"},
      {"a locale is not cut to its language", {{"de", "Deutsch"}, {"", "C"}}, {"de_CH"}, "C"},
      {"first locale wins over a later exact match", {{"de", "Deutsch"}, {"fr_FR", "FR"}}, {"de", "fr_FR"}, "Deutsch"},
      {"case is ignored", {{"", "x"}, {"PT_br", "y"}}, {"pt_BR"}, "y"},
      {"untranslated entry has no language part", {{"", "x"}, {"", "y"}}, {"de"}, "x"},
  };
  for (const PickCase& c : cases) {
    EXPECT_EQ(pickLocalizedText(c.entries, c.locales), c.expected) << c.name;
  }
}

TEST(PickLocalizedTest, MarkupUsesTheSameChoice) {
  const std::vector<localizedXML> entries = {{"", "<p>C</p>"}, {"de_AT", "<p>AT</p>"}};
  // No entry matches de_DE, so the choice comes from the second locale, which equals the language
  // part of de_AT. With no locales the untranslated entry is taken.
  EXPECT_EQ(pickLocalizedXML(entries, {"de_DE", "de"}), "<p>AT</p>");
  EXPECT_EQ(pickLocalizedXML(entries, {}), "<p>C</p>");
  EXPECT_EQ(pickLocalizedXML({}, {}), "");
}

}  // namespace
}  // namespace appstream
