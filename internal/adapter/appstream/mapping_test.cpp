/*
 * Checks how a parsed AppStream component turns into a store record, a summary with description,
 * and icon locations. Apart from the table of age ratings, the tests pass a small XML document
 * through Read, call ToAppStream, SummaryDescription, IconPath or IconPaths on the Component it
 * gives, and compare the result. The locale list given to a call decides which translation is
 * taken, so some components are mapped twice, with no locales and with kGerman. The icon tests
 * also depend on the disk: their fixture writes files below a temporary folder before the lookup
 * runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/reader.h"
#include "internal/adapter/appstream/test_files.h"

namespace appstream {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns a copy of the first component, as the parsed document ends with this function. A parse
// error is recorded as a test failure but does not stop the caller, which goes on with an empty
// Component. A document without components gives the same empty value with no failure recorded.
Component Read(std::string_view component_xml) {
  auto doc = Parse(component_xml);
  if (!doc) ADD_FAILURE() << doc.error().Text();
  if (!doc || doc->Components.empty()) return {};
  return doc->Components.front();
}

// The test documents carry xml:lang="de", which equals the second entry and not the first, so a
// German result shows that the list is tried beyond its head.
const Locales kGerman = {"de_DE", "de"};

TEST(ToAppStreamTest, MapsAComponent) {
  // The input mixes usable entries with repeats, empty elements and a wrongly cased type, so the
  // expectations below also fix what is passed over.
  const Component c = Read(R"(<component>
    <name>App</name>
    <description><p>Intro</p><ul><li>One</li><li>Two</li></ul><p>Outro</p></description>
    <description xml:lang="de"><p>Einleitung</p></description>
    <developer_name>Legacy</developer_name>
    <developer_name xml:lang="de">Alt</developer_name>
    <project_group>KDE</project_group>
    <categories><category>Game</category><category>Game</category></categories>
    <keywords><keyword>play</keyword><keyword xml:lang="de">spielen</keyword></keywords>
    <url type="help">https://help/1</url>
    <url type="help">https://help/2</url>
    <url type="donation"></url>
    <url type="donation">https://give</url>
    <url type="translate">https://tr</url>
    <url type="bugtracker">https://bugs</url>
    <url type="contribute">https://contrib</url>
    <url type="vcs-browser">https://git</url>
    <url type="homepage">https://home</url>
    <url type="Help">https://ignored</url>
    <translation type="gettext">app</translation>
    <translation type="qt"></translation>
    <releases>
      <release version="2.0" date="2024-05-01" timestamp="1"><description><p>Big <em>news</em></p></description>
        <description xml:lang="de"><p>Neu</p></description></release>
      <release version="1.0" timestamp="1600000000"/>
    </releases>
    <content_rating type="oars-1.1"><content_attribute id="violence-cartoon">intense</content_attribute>
      <content_attribute id="drugs-alcohol">mild</content_attribute></content_rating>
  </component>)");

  // An empty locale list selects the entries without xml:lang.
  const std::optional<storeapi::AppStream> plain = c.ToAppStream("flathub", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Developer, "Legacy");
  EXPECT_EQ(plain->ProjectGroup, "KDE");
  // Repeated categories stay as written; the mapping does not remove duplicates.
  EXPECT_THAT(plain->Categories, ElementsAre("Game", "Game"));
  // Keywords are not chosen by language: the German one is listed even though no locale was asked
  // for.
  EXPECT_THAT(plain->Keywords, ElementsAre("play", "spielen"));
  EXPECT_EQ(plain->OriginRemote, "flathub");
  EXPECT_EQ(plain->ContentRating, "oars-1.1");
  // The greatest attribute decides: intense cartoon violence gives 11, and mild alcohol does not
  // raise it.
  EXPECT_EQ(plain->ContentRatingAge, 11);
  // The first of two URLs of one type wins, and the type is matched with its case, so "Help" does
  // not count as "help".
  EXPECT_EQ(plain->HelpURL, "https://help/1");
  // The first donation URL is empty and is skipped, so "first wins" means the first with a value.
  EXPECT_EQ(plain->DonationURL, "https://give");
  EXPECT_EQ(plain->TranslateURL, "https://tr");
  EXPECT_EQ(plain->BugtrackerURL, "https://bugs");
  EXPECT_EQ(plain->ContributeURL, "https://contrib");
  EXPECT_EQ(plain->VCSBrowserURL, "https://git");
  EXPECT_THAT(plain->Translations, ElementsAre("app"));
  // The whole list becomes one paragraph of bullet lines, kept in its place between the two
  // others.
  EXPECT_THAT(plain->Paragraphs, ElementsAre("Intro", "\u2022 One\n\u2022 Two", "Outro"));
  // The date is preferred to the timestamp, so 2.0 shows 2024-05-01 and not 1. Release 1.0 has no
  // date and shows its timestamp as written. Notes are plain text, without the em tags.
  EXPECT_THAT(plain->Releases, ElementsAre(storeapi::Release{"2.0", "2024-05-01", "Big news"},
                                           storeapi::Release{"1.0", "1600000000", ""}));
  EXPECT_FALSE(plain->Verified);

  const std::optional<storeapi::AppStream> german = c.ToAppStream("", kGerman);
  ASSERT_TRUE(german);
  EXPECT_EQ(german->Developer, "Alt");
  // The German description replaces the untagged one as a whole: neither its list nor "Outro" is
  // mixed in.
  EXPECT_THAT(german->Paragraphs, ElementsAre("Einleitung"));
  EXPECT_EQ(german->Releases.at(0).Notes, "Neu");
  EXPECT_EQ(german->OriginRemote, "");
}

// With no locales the French name is passed over although it comes first, and the untagged "New"
// is taken before the legacy element is looked at.
TEST(ToAppStreamTest, DeveloperNameWinsOverTheLegacyName) {
  const Component c = Read(R"(<component><developer><name xml:lang="fr">Nouveau</name></developer>
      <developer><name>New</name></developer><developer_name>Old</developer_name></component>)");
  EXPECT_EQ(c.ToAppStream("", {})->Developer, "New");
  // The chosen developer name is empty: the legacy name is chosen instead.
  const Component empty = Read(R"(<component><developer><name/></developer><developer><name>New</name></developer>
      <developer_name>Old</developer_name></component>)");
  // An empty name ends the search among the developer elements: "New" in the second one is not
  // tried.
  EXPECT_EQ(empty.ToAppStream("", {})->Developer, "Old");
}

// Name, summary, rating, URLs, translations and verification do not make a record by themselves.
// The description holds only spaces and the thumbnail has no width, so neither of them counts as
// content.
TEST(ToAppStreamTest, GivesNoRecordWithoutAnythingToShow) {
  const Component c = Read(R"(<component><id>x</id><name>X</name><summary>S</summary>
      <content_rating type="oars-1.1"><content_attribute id="social-chat">intense</content_attribute></content_rating>
      <url type="help">https://help</url><url type="homepage">https://home</url>
      <translation>x</translation>
      <custom><value key="flathub::verification::verified">true</value></custom>
      <description><p>  </p></description>
      <screenshots><screenshot><image type="thumbnail">no width</image></screenshot></screenshots>
    </component>)");
  EXPECT_EQ(c.ToAppStream("flathub", {}), std::nullopt);
}

// Each document holds a single field, so a field that stops counting fails by itself. A release
// counts even without version, date or notes.
TEST(ToAppStreamTest, AnyOfTheShowableFieldsMakesARecord) {
  for (const char* xml : {"<component><categories><category>A</category></categories></component>",
                          "<component><keywords><keyword>k</keyword></keywords></component>",
                          "<component><releases><release/></releases></component>",
                          "<component><description><p>d</p></description></component>",
                          "<component><developer_name>d</developer_name></component>",
                          "<component><project_group>g</project_group></component>",
                          "<component><screenshots><screenshot><image type=\"source\">s</image>"
                          "</screenshot></screenshots></component>"}) {
    EXPECT_TRUE(Read(xml).ToAppStream("", {})) << xml;
  }
}

// The age is the maximum over the attributes, and 0 when none adds to it. Levels are trimmed, so "
// intense\n" for gambling gives 18, but "Intense" gives 0 because case matters, for ids as well.
// An unknown id or level is ignored without spoiling the others: "unknown-thing" beside moderate
// humor still gives 8, and "bogus" beside moderate slavery still gives 15.
TEST(ContentRatingTest, AgeIsTheGreatestOfTheAttributes) {
  const struct {
    std::vector<contentAttribute> attributes;
    int64_t age;
  } cases[] = {
      {{}, 0},
      {{{"violence-cartoon", "intense"}, {"drugs-alcohol", "mild"}}, 11},
      {{{"violence-cartoon", "none"}, {"sex-nudity", "none"}}, 0},
      {{{"social-info", "mild"}}, 0},
      {{{"money-gambling", " intense\n"}}, 18},
      {{{"money-gambling", "Intense"}}, 0},
      {{{"unknown-thing", "intense"}, {"language-humor", "moderate"}}, 8},
      {{{"Violence-Cartoon", "intense"}}, 0},
      {{{"violence-slavery", "moderate"}, {"violence-sexual", "bogus"}}, 15},
  };
  for (const auto& c : cases) {
    // Several rows share an attribute count, so the message narrows a failure down without always
    // naming the row.
    EXPECT_EQ(contentRatingAge({"oars-1.1", c.attributes}), c.age) << ::testing::PrintToString(c.attributes.size());
  }
}

// A rating does not make a record, so project_group is there to get one. The type is kept at age
// 0, which lets a reader tell "rated, nothing found" from "not rated".
TEST(ContentRatingTest, AllNoneKeepsTheTypeWithAgeZero) {
  const Component c = Read(R"(<component><project_group>g</project_group><content_rating type="oars-1.1">
      <content_attribute id="violence-cartoon">none</content_attribute></content_rating></component>)");
  const auto record = c.ToAppStream("", {});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ContentRating, "oars-1.1");
  EXPECT_EQ(record->ContentRatingAge, 0);
}

// One row of the verification table: the XML put into the two elements and the Verified and
// VerifiedBy values expected from it.
struct VerificationCase {
  const char* name;
  std::string values;  // <value> elements inside <custom>
  std::string metadata;
  bool verified;
  std::string by;
};

TEST(VerificationTest, ReadsFlathubVerificationKeys) {
  const std::string p = "flathub::verification::";
  // Builds one value element with the common key prefix. Values are inserted without escaping, so
  // they must not hold markup characters.
  auto v = [&](const std::string& key, const std::string& value) {
    return "<value key=\"" + p + key + "\">" + value + "</value>";
  };
  // Only "true", after trimming, verifies. VerifiedBy is the website, or the login name followed
  // by " on " and the provider; without a provider the name stands alone, and without a name it
  // stays empty. Metadata overrides key by key: in the "metadata wins" row the website comes from
  // metadata while verified and method still come from custom.
  const VerificationCase cases[] = {
      {"capital True is not verified", v("verified", "True") + v("method", "website") + v("website", "x.org"), "",
       false, ""},
      {"website", v("verified", " true ") + v("method", "website") + v("website", " example.org "), "", true,
       "example.org"},
      {"github login", v("verified", "true") + v("method", "login_provider") + v("login_provider", "github") +
                           v("login_name", "octo"),
       "", true, "octo on GitHub"},
      {"gnome gitlab", v("verified", "true") + v("method", "login_provider") + v("login_provider", "gnome_gitlab") +
                           v("login_name", "me"),
       "", true, "me on GitLab"},
      {"provider shown as written", v("verified", "true") + v("method", "login_provider") +
                                        v("login_provider", "Codeberg") + v("login_name", "me"),
       "", true, "me on Codeberg"},
      {"no provider", v("verified", "true") + v("method", "login_provider") + v("login_name", "me"), "", true, "me"},
      {"no login name", v("verified", "true") + v("method", "login_provider") + v("login_provider", "google"), "",
       true, ""},
      {"other method", v("verified", "true") + v("method", "manual"), "", true, ""},
      {"metadata wins over custom", v("verified", "true") + v("method", "website") + v("website", "custom.org"),
       v("website", "metadata.org"), true, "metadata.org"},
      {"metadata can unverify", v("verified", "true"), v("verified", "false"), false, ""},
      {"other keys are ignored", "<value key=\"verified\">true</value>", "", false, ""},
  };
  for (const VerificationCase& c : cases) {
    // The project group guarantees a record, so the unverified rows can be checked too.
    const Component comp = Read("<component><project_group>g</project_group><custom>" + c.values +
                                "</custom><metadata>" + c.metadata + "</metadata></component>");
    const auto record = comp.ToAppStream("", {});
    // Stops the whole test here, as the next lines dereference the record.
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->Verified, c.verified) << c.name;
    EXPECT_EQ(record->VerifiedBy, c.by) << c.name;
  }
}

// Among sources the last wins (s2); among thumbnails the widest, and the first of equal widths
// (t300a). "Thumbnail" and the untyped image are ignored despite their larger widths. A thumbnail
// without a positive width is not used, so the second screenshot disappears, as does the fourth
// with its empty source. A lone thumbnail also serves as the source.
TEST(ScreenshotsTest, ChoosesSourceAndWidestThumbnail) {
  const Component c = Read(R"(<component><screenshots>
    <screenshot><caption>One</caption><caption xml:lang="de">Eins</caption>
      <image type="source">s1</image><image type="source">s2</image>
      <image type="thumbnail" width="100">t100</image><image type="thumbnail" width="300">t300a</image>
      <image type="thumbnail" width="300">t300b</image><image type="Thumbnail" width="900">wrong case</image>
      <image width="999">untyped</image></screenshot>
    <screenshot><image type="thumbnail">no width</image><image type="thumbnail" width="0">zero</image></screenshot>
    <screenshot><image type="thumbnail" width="5">only thumb</image></screenshot>
    <screenshot type="default"><image type="source"></image></screenshot>
  </screenshots></component>)");
  const auto record = c.ToAppStream("", kGerman);
  ASSERT_TRUE(record);
  EXPECT_THAT(record->Screenshots, ElementsAre(storeapi::Screenshot{"s2", "t300a", "Eins"},
                                               storeapi::Screenshot{"only thumb", "only thumb", ""}));
}

TEST(SummaryDescriptionTest, LocalizedSummaryAndPlainDescription) {
  const Component c = Read(R"(<component><summary>Sum &amp; more</summary><summary xml:lang="de">Zus</summary>
      <description><p>A</p><p>B &lt;b&gt;</p></description></component>)");
  // Entities are decoded once: "&lt;b&gt;" ends as the literal text "<b>" and is not taken for a
  // tag again.
  EXPECT_EQ(c.SummaryDescription({}), (SummaryAndDescription{"Sum & more", "A\nB <b>"}));
  // Each part falls back by itself: the summary is German, the description untagged because it has
  // no translation.
  EXPECT_EQ(c.SummaryDescription(kGerman), (SummaryAndDescription{"Zus", "A\nB <b>"}));
  EXPECT_EQ(Component{}.SummaryDescription({}), SummaryAndDescription{});
}

// GoogleTest builds a new fixture for each test, so files touched in one test are not seen by the
// next.
class IconTest : public ::testing::Test {
 protected:
  // The content is not an image; the lookups under test succeed on it all the same.
  void Touch(const std::string& rel) { testing::WriteFile(dir_ / rel, "png"); }
  std::string FileURL(const std::string& rel) { return "file://" + (dir_ / rel); }
  // Without leading colons this is the nested testing namespace; in GoogleTest's own, TempDir is a
  // function and not a type.
  testing::TempDir dir_;
};

// The cached icon wins although the stock and remote ones come first in the document. small.png is
// declared but was not written, so it is not the answer.
TEST_F(IconTest, IconPathPrefersACachedFileOnDisk) {
  Touch("128x128/big.png");
  const Component c = Read(R"(<component>
      <icon type="stock">stock-name</icon>
      <icon type="remote">https://remote/1.png</icon>
      <icon type="remote">https://remote/2.png</icon>
      <icon type="cached" width="64" height="64">small.png</icon>
      <icon type="cached" width="128" height="128">big.png</icon></component>)");
  EXPECT_EQ(c.IconPath(dir_.path()), FileURL("128x128/big.png"));
  // Without a folder, or with one that does not exist, no cached icon can be found and the first
  // remote one is used.
  EXPECT_EQ(c.IconPath(""), "https://remote/1.png");
  EXPECT_EQ(c.IconPath(dir_ / "nowhere"), "https://remote/1.png");
}

TEST_F(IconTest, IconPathFallsBackToRemoteThenStock) {
  const Component stock_only = Read(R"(<component><icon type="stock"></icon><icon type="stock">s</icon>
      <icon type="local">/usr/share/x.png</icon></component>)");
  // The empty stock entry is skipped and the local icon is not used, which leaves "s".
  EXPECT_EQ(stock_only.IconPath(dir_.path()), "s");
  EXPECT_EQ(Component{}.IconPath(dir_.path()), "");
}

// Both icons declare width 48 and only the later one is on disk. An icon with no size at all is
// looked for in 128x128.
TEST_F(IconTest, IconPathTakesTheLastOfEqualWidthsAndDefaultsTo128) {
  Touch("48x48/b.png");
  Touch("128x128/noWidth.png");
  EXPECT_EQ(Read(R"(<component><icon type="cached" width="48" height="48">a.png</icon>
      <icon type="cached" width="48" height="48">b.png</icon></component>)")
                .IconPath(dir_.path()),
            FileURL("48x48/b.png"));
  EXPECT_EQ(Read(R"(<component><icon type="cached">noWidth.png</icon></component>)").IconPath(dir_.path()),
            FileURL("128x128/noWidth.png"));
}

// IconPath takes the missing height as 0 and looks in 64x0, while IconPaths takes the folder as
// square and looks in 64x64. Both files exist, so each call shows which folder it used.
TEST_F(IconTest, WidthWithoutHeightUsesDifferentFolders) {
  Touch("64x0/app.png");
  Touch("64x64/app.png");
  const Component c = Read(R"(<component><icon type="cached" width="64">app.png</icon></component>)");
  EXPECT_EQ(c.IconPath(dir_.path()), FileURL("64x0/app.png"));
  EXPECT_EQ(c.IconPaths(dir_.path()), (std::map<int64_t, std::string>{{64, FileURL("64x64/app.png")}}));
}

// At 64 and 128 the cached file wins whether the remote icon comes before or after it. The remote
// icon without a width counts as 128 and loses there too. At 32 the first remote icon stays, 256
// is left out because its file is missing, and stock icons have no size to be listed under.
TEST_F(IconTest, IconPathsMapsSizesWithCachedFilesWinning) {
  Touch("64x64/app.png");
  Touch("128x128/app.png");
  const Component c = Read(R"(<component>
      <icon type="remote" width="64">https://r/64.png</icon>
      <icon type="cached" width="64" height="64">app.png</icon>
      <icon type="cached" width="128" height="128">app.png</icon>
      <icon type="remote" width="128">https://r/128.png</icon>
      <icon type="cached" width="256" height="256">missing.png</icon>
      <icon type="remote">https://r/default.png</icon>
      <icon type="remote" width="32">https://r/32a.png</icon>
      <icon type="remote" width="32">https://r/32b.png</icon>
      <icon type="stock">ignored</icon></component>)");
  EXPECT_EQ(c.IconPaths(dir_.path()), (std::map<int64_t, std::string>{{32, "https://r/32a.png"},
                                                                      {64, FileURL("64x64/app.png")},
                                                                      {128, FileURL("128x128/app.png")}}));
  EXPECT_THAT(Component{}.IconPaths(dir_.path()), IsEmpty());
}

TEST_F(IconTest, CachedNamesThatLeaveTheIconDirectoryAreNotLookedFor) {
  Touch("secret.png");
  const Component c = Read(R"(<component><icon type="cached" width="64" height="64">../secret.png</icon>
      <icon type="remote">https://r/x.png</icon></component>)");
  EXPECT_EQ(c.IconPath(dir_ / "icons"), "https://r/x.png");
  // The remote icon declares no width, hence the key 128; the cached entry adds nothing under 64.
  EXPECT_EQ(c.IconPaths(dir_ / "icons"), (std::map<int64_t, std::string>{{128, "https://r/x.png"}}));
}

}  // namespace
}  // namespace appstream
