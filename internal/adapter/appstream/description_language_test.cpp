/*
 * Checks which language a description is shown in, from the choice down to the text a reader
 * produces. The first tests hand small markup fragments to PickDescription and pass its choice to
 * StripMarkup and ReadMarkup, which have to agree on what is kept. The later ones parse a whole
 * catalogue and a whole metainfo document and look at the component's description, paragraphs,
 * release notes and summary. Both groups draw on the same locale lists, so a case differs from its
 * neighbours by markup or by locale alone.
 */
#include "internal/adapter/appstream/description_language.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appstream/markup.h"
#include "internal/adapter/appstream/reader.h"

namespace appstream {
namespace {

using ::testing::ElementsAre;

// With no locales the untranslated text is chosen, or the first language present when there is
// none.
const Locales kNone = {};
// Order is preference: the form with the country comes before the bare language.
const Locales kGerman = {"de_DE", "de"};
const Locales kFrench = {"fr"};
const Locales kSpanish = {"es"};

// The real-catalogue shape: each untranslated unit followed by its translations.
constexpr const char* kPerParagraph =
    "<p>English.</p><p xml:lang=\"de\">Deutsch.</p><p xml:lang=\"fr\">Fran\u00e7ais.</p>"
    "<ul><li>One</li><li xml:lang=\"de\">Eins</li><li>Two</li><li xml:lang=\"fr\">Deux</li></ul>"
    "<p>Only English.</p>";

// The empty language matters: PickDescription looks for languages on single units only inside an
// untranslated element.
std::vector<localizedXML> Untranslated(const char* markup) { return {{"", markup}}; }

// Expected texts have one line per kept unit. For kPerParagraph in German, the units are numbered
// 0 to 7 in document order and 1, 4, 5 and 7 are kept: Deutsch and Eins replace units 0 and 3,
// while Two is followed only by a French item and so stays in English.
TEST(DescriptionLanguageTest, KeepsTheChosenLanguageAndWhatItLeavesUntranslated) {
  const struct {
    const char* name;
    std::vector<localizedXML> descriptions;
    Locales locales;
    const char* expected;
  } cases[] = {
      {"no locale: untranslated only", Untranslated(kPerParagraph), kNone, "English.\nOne\nTwo\nOnly English."},
      {"de_DE falls back to de; untranslated units without a translation stay", Untranslated(kPerParagraph),
       kGerman, "Deutsch.\nEins\nTwo\nOnly English."},
      {"another language", Untranslated(kPerParagraph), kFrench, "Fran\u00e7ais.\nOne\nDeux\nOnly English."},
      {"no translation matches", Untranslated(kPerParagraph), kSpanish, "English.\nOne\nTwo\nOnly English."},
      {"a unit in the locale with its country wins over the language alone",
       Untranslated("<p>A</p><p xml:lang=\"de\">A de</p><p xml:lang=\"de_DE\">A DE</p>"), kGerman, "A DE"},
      {"a country variant found through its language part",
       Untranslated("<p>A</p><p xml:lang=\"de_AT\">A AT</p><p>B</p>"), kGerman, "A AT\nB"},
      {"languages compare ignoring case", Untranslated("<p>A</p><p xml:lang=\"DE\">A de</p>"), kGerman, "A de"},
      {"a translation is paired only with the unit right before it",
       Untranslated("<p>Intro</p><ul><li>x</li></ul><p xml:lang=\"de\">Einleitung</p>"), kGerman,
       "Intro\nx\nEinleitung"},
      {"an item holding a paragraph is one unit",
       Untranslated("<ul><li><p>One</p></li><li xml:lang=\"de\"><p>Eins</p></li></ul>"), kGerman, "Eins"},
      {"no untranslated text and no match: the first language present",
       Untranslated("<p xml:lang=\"fr\">F</p><p xml:lang=\"es\">E</p>"), kNone, "F"},
      {"markup without units", Untranslated("bare text"), kGerman, "bare text"},
      {"whole elements work as before",
       {{"", "<p>A</p>"}, {"de", "<p>A de</p>"}, {"fr", "<p>A fr</p>"}}, kGerman, "A de"},
      {"whole elements and paragraph translations mixed: the element",
       {{"", "<p>A</p><p xml:lang=\"de\">A de</p>"}, {"fr", "<p>A fr</p>"}}, kFrench, "A fr"},
      {"whole elements and paragraph translations mixed: the paragraphs",
       {{"", "<p>A</p><p xml:lang=\"de\">A de</p>"}, {"fr", "<p>A fr</p>"}}, kGerman, "A de"},
      {"whole elements and paragraph translations mixed: untranslated",
       {{"fr", "<p>A fr</p>"}, {"", "<p>A</p><p xml:lang=\"de\">A de</p>"}}, kSpanish, "A"},
      {"an exact element beats a paragraph found through its language part",
       {{"", "<p>A</p><p xml:lang=\"de_AT\">A AT</p>"}, {"de_DE", "<p>Ganz</p>"}}, kGerman, "Ganz"},
      {"a translated element drops units in another language",
       {{"de", "<p>D</p><p xml:lang=\"fr\">F</p><p xml:lang=\"de\">D2</p>"}}, kGerman, "D\nD2"},
      {"no descriptions", {}, kGerman, ""},
  };
  for (const auto& c : cases) {
    // Both readers are held to the same text, since each has to apply the kept units by itself or
    // through shared code without the results drifting apart.
    EXPECT_EQ(StripMarkup(PickDescription(c.descriptions, c.locales)), c.expected) << c.name;
    EXPECT_EQ(ReadMarkup(PickDescription(c.descriptions, c.locales)).Plain, c.expected) << c.name;
  }
}

// A list becomes one paragraph with a bullet per kept item, so a dropped item must not leave an
// empty bullet or split the list.
TEST(DescriptionLanguageTest, ParagraphsAndListsKeepTheirShape) {
  // A DescriptionChoice holds views into this vector, which therefore has to outlive the choices
  // made from it.
  const auto descriptions = Untranslated(kPerParagraph);
  EXPECT_THAT(ReadMarkup(PickDescription(descriptions, kGerman)).Paragraphs,
              ElementsAre("Deutsch.", "\u2022 Eins\n\u2022 Two", "Only English."));
  EXPECT_THAT(ReadMarkup(PickDescription(descriptions, kNone)).Paragraphs,
              ElementsAre("English.", "\u2022 One\n\u2022 Two", "Only English."));
}

// XML does not predefine the nbsp entity, so reading stops there. The third unit was already
// opened and counted as kept, which is why its x still appears.
TEST(DescriptionLanguageTest, MalformedMarkupKeepsWhatCameBeforeTheFault) {
  const auto descriptions = Untranslated("<p>A</p><p xml:lang=\"de\">A de</p><p>x&nbsp;y</p>");
  EXPECT_EQ(StripMarkup(PickDescription(descriptions, kGerman)), "A de\nx");
}

TEST(DescriptionLanguageTest, TheTextKeepsNoRoomForTheDroppedTranslations) {
  // The catalogue index keeps these texts for every component.
  std::string markup;
  // Thirteen paragraphs of 200 characters, of which one is shown. The untranslated unit stays open
  // past ar and cs, so de still replaces it.
  for (const char* lang : {"", "ar", "cs", "de", "es", "fr", "it", "ja", "nl", "pl", "pt_BR", "ru", "zh_CN"}) {
    // The empty language writes no attribute, which makes the first paragraph the untranslated
    // one.
    markup += std::string("<p") + (*lang != 0 ? std::string(" xml:lang=\"") + lang + "\"" : "") + ">" +
              std::string(200, 'x') + "</p>";
  }
  const auto descriptions = Untranslated(markup.c_str());
  const std::string plain = StripMarkup(PickDescription(descriptions, kGerman));
  EXPECT_EQ(plain, std::string(200, 'x'));
  // The limit is 400 bytes of capacity, while a buffer sized for the whole markup would hold more
  // than 2600.
  EXPECT_LT(plain.capacity(), 2 * plain.size());
  EXPECT_LT(ReadMarkup(PickDescription(descriptions, kGerman)).Plain.capacity(), 2 * plain.size());
}

// A catalogue and a metainfo document translated paragraph by paragraph, in
// the description and the release notes, laid out one unit a line.
constexpr const char* kComponentBody = R"(
  <id>org.example.App</id>
  <description>
    <p>English.</p>
    <p xml:lang="de">Deutsch.</p>
    <p xml:lang="fr">Français.</p>
    <ul>
      <li>One</li>
      <li xml:lang="de">Eins</li>
    </ul>
  </description>
  <categories><category>Game</category></categories>
  <releases>
    <release version="2"><description><p>Fixed.</p><p xml:lang="de">Behoben.</p></description></release>
    <release version="1"><description xml:lang="de"><p>Neu.</p></description>
      <description><p>New.</p></description></release>
  </releases>)";

// The plain text of each language alone, as if the description held nothing else.
const std::string kGermanText = StripMarkup("\n    <p>Deutsch.</p>\n    <ul>\n      <li>Eins</li>\n    </ul>\n  ");
// The list item has no French translation, so it stays in English below the French paragraph.
const std::string kFrenchText = StripMarkup("\n    <p>Français.</p>\n    <ul>\n      <li>One</li>\n    </ul>\n  ");
const std::string kEnglishText = StripMarkup("\n    <p>English.</p>\n    <ul>\n      <li>One</li>\n    </ul>\n  ");

// Release 2 is translated by paragraph and release 1 by whole elements, so both ways are covered
// in one record.
TEST(DescriptionLanguageTest, CatalogueDescriptionsParagraphsAndReleaseNotes) {
  const std::string xml = std::string("<components origin=\"r\"><component>") + kComponentBody +
                          "</component></components>";
  // Naming the display locales to the parser must not change the German result.
  for (const bool lean : {false, true}) {
    ParseOptions options;
    if (lean) options.display_locales = kGerman;
    auto doc = Parse(xml, options);
    ASSERT_TRUE(doc) << doc.error().Text();
    const Component& c = doc->Components.at(0);
    // Equality also covers white space: the line breaks around dropped units must leave no trace
    // in the text.
    EXPECT_EQ(c.SummaryDescription(kGerman).Description, kGermanText) << lean;
    const auto record = c.ToAppStream("r", kGerman);
    ASSERT_TRUE(record);
    EXPECT_THAT(record->Paragraphs, ElementsAre("Deutsch.", "\u2022 Eins"));
    ASSERT_EQ(record->Releases.size(), 2u);
    EXPECT_EQ(record->Releases[0].Notes, "Behoben.");
    EXPECT_EQ(record->Releases[1].Notes, "Neu.");
  }
  // Parsed again without display locales, because the untranslated text is wanted here.
  auto doc = Parse(xml);
  ASSERT_TRUE(doc);
  const auto untranslated = doc->Components.at(0).ToAppStream("r", kNone);
  ASSERT_TRUE(untranslated);
  EXPECT_THAT(untranslated->Paragraphs, ElementsAre("English.", "\u2022 One"));
  EXPECT_EQ(untranslated->Releases[0].Notes, "Fixed.");
  // The German element comes first in this release, yet the untranslated one is chosen: document
  // order decides only when nothing else matches.
  EXPECT_EQ(untranslated->Releases[1].Notes, "New.");
}

// The language has to be chosen before the summary is cut, or the German summary would start with
// the English paragraph.
TEST(DescriptionLanguageTest, MetainfoSummaryIsCutFromTheChosenParagraphs) {
  auto doc = Parse(std::string("<component>") + kComponentBody + "</component>");
  ASSERT_TRUE(doc) << doc.error().Text();
  const Component& c = doc->Components.at(0);
  const SummarySplit german = SplitPlainSummary(c.SummaryDescription(kGerman).Description, 200);
  EXPECT_EQ(german.Summary, "Deutsch.");
  // Cutting the summary takes nothing away from the text, which still starts with that paragraph.
  EXPECT_EQ(german.Text, kGermanText);
  EXPECT_EQ(SplitPlainSummary(c.SummaryDescription(kFrench).Description, 200).Text, kFrenchText);
  EXPECT_EQ(c.SummaryDescription(kNone).Description, kEnglishText);
  EXPECT_EQ(SplitPlainSummary(c.SummaryDescription(kNone).Description, 200).Summary, "English.");
}

}  // namespace
}  // namespace appstream
