/*
 * Checks the AppStream reader from outside: XML goes in as a string, a stream or a file, and the
 * tests compare the resulting components, origin or error text with exact expected values. Two
 * shared documents feed much of it: a catalogue that fills the component fields, and a translated
 * component used to compare full reading with reading for display. Malformed input runs through a
 * table of named cases and through documents glued together from random fragments. The file tests
 * write their input into a temporary directory first, gzipped or deliberately damaged, because the
 * path suffix and the gzip framing decide which error comes back.
 */
#include "internal/adapter/appstream/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "internal/adapter/appstream/test_files.h"

namespace appstream {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parser tests and file tests share this text, and several of them count on exactly two
// components, so adding or removing one breaks tests far from here. The odd spots are deliberate:
// a blank-padded width, an empty height, two separate categories lists, and a comment and an
// escaped ampersand inside the description.
constexpr std::string_view kCatalogue = R"(<?xml version="1.0" encoding="UTF-8"?>
<components version="0.8" origin="flathub">
  <component type="desktop-application">
    <id>org.example.App.desktop</id>
    <name>Example</name>
    <name xml:lang="de">Beispiel</name>
    <summary>Does things</summary>
    <description><p>First &amp; best</p><!-- note --><ul><li>One</li></ul><br/></description>
    <description xml:lang="de"><p>Erstens</p></description>
    <developer id="example.org"><name>Example Devs</name><name xml:lang="fr">Les Devs</name></developer>
    <developer_name>Legacy Devs</developer_name>
    <project_group>GNOME</project_group>
    <url type="homepage">https://example.org</url>
    <url type="help">https://example.org/help</url>
    <icon type="cached" width="64" height="64">org.example.App.png</icon>
    <icon type="remote" width=" 128 " height="">https://example.org/icon.png</icon>
    <icon type="stock">org.example.App</icon>
    <categories><category>Utility</category></categories>
    <categories><category>GTK</category></categories>
    <keywords><keyword>thing</keyword><keyword xml:lang="de">Ding</keyword></keywords>
    <screenshots>
      <screenshot type="default">
        <caption>Main window</caption>
        <image type="source" width="1600" height="900">https://example.org/s.png</image>
        <image type="thumbnail" width="624" height="351">https://example.org/t.png</image>
      </screenshot>
    </screenshots>
    <releases>
      <release version="1.2" date="2024-01-02"><description><p>Fixes</p></description></release>
      <release version="1.1" timestamp="1700000000"/>
    </releases>
    <content_rating type="oars-1.1"><content_attribute id="violence-cartoon">mild</content_attribute></content_rating>
    <translation type="gettext">example</translation>
    <project_license>GPL-3.0-or-later</project_license>
    <extends>org.example.Parent</extends>
    <bundle type="flatpak" runtime="org.gnome.Platform/x86_64/45">app/org.example.App/x86_64/stable</bundle>
    <custom><value key="flathub::verification::verified">true</value></custom>
    <metadata><value key="flathub::verification::method">website</value></metadata>
    <launchable type="desktop-id">org.example.App.desktop</launchable>
  </component>
  <component type="addon">
    <id>org.example.App.Plugin</id>
  </component>
</components>
)";

// Compares field by field, so that a mismatch names the field that went wrong. The ASSERT lines
// guard the indexing and dereferencing that follow them; the EXPECT lines let the remaining fields
// still be checked.
TEST(ParseTest, ReadsEveryFieldOfACatalogue) {
  auto doc = Parse(kCatalogue);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Origin, "flathub");
  ASSERT_EQ(doc->Components.size(), 2u);
  const Component& c = doc->Components[0];
  EXPECT_EQ(c.Type, "desktop-application");
  EXPECT_EQ(c.ID, "org.example.App.desktop");
  EXPECT_THAT(c.Names, ElementsAre(localizedText{"", "Example"}, localizedText{"de", "Beispiel"}));
  EXPECT_THAT(c.Summaries, ElementsAre(localizedText{"", "Does things"}));
  ASSERT_EQ(c.Descriptions.size(), 2u);
  // A description keeps its inner markup as written: the ampersand stays escaped and the comment
  // and the self-closed br survive. Plain text fields such as names are decoded instead.
  EXPECT_EQ(c.Descriptions[0].Inner, "<p>First &amp; best</p><!-- note --><ul><li>One</li></ul><br/>");
  EXPECT_EQ(c.Descriptions[1], (localizedXML{"de", "<p>Erstens</p>"}));
  EXPECT_THAT(c.Developer.Names,
              ElementsAre(localizedText{"", "Example Devs"}, localizedText{"fr", "Les Devs"}));
  // The older developer_name element fills a list of its own and is not merged into the names of
  // the developer element.
  EXPECT_THAT(c.DeveloperLegacy, ElementsAre(localizedText{"", "Legacy Devs"}));
  EXPECT_EQ(c.ProjectGroup, "GNOME");
  EXPECT_THAT(c.URLs, ElementsAre(url{"homepage", "https://example.org"}, url{"help", "https://example.org/help"}));
  // The second icon covers the lenient cases: width " 128 " gives 128 and an empty height gives 0.
  // The third has no size attributes at all and also gives 0 for both.
  EXPECT_THAT(c.Icons, ElementsAre(icon{"cached", 64, 64, "org.example.App.png"},
                                   icon{"remote", 128, 0, "https://example.org/icon.png"},
                                   icon{"stock", 0, 0, "org.example.App"}));
  // The values come from two categories elements, so a repeated list element appends to the
  // earlier one and does not replace it.
  EXPECT_THAT(c.Categories, ElementsAre("Utility", "GTK"));
  // Keywords are plain strings: the German entry stays in the list but its language is not
  // recorded.
  EXPECT_THAT(c.Keywords, ElementsAre("thing", "Ding"));
  ASSERT_EQ(c.Screenshots.size(), 1u);
  EXPECT_EQ(c.Screenshots[0].Type, "default");
  EXPECT_THAT(c.Screenshots[0].Captions, ElementsAre(localizedText{"", "Main window"}));
  EXPECT_THAT(c.Screenshots[0].Images,
              ElementsAre(image{"source", 1600, 900, "https://example.org/s.png"},
                          image{"thumbnail", 624, 351, "https://example.org/t.png"}));
  // Date and timestamp are separate fields and both stay text. A release that gives just one of
  // them leaves the other empty, as the second entry shows with "1700000000".
  EXPECT_THAT(c.Releases, ElementsAre(release{"1.2", "2024-01-02", "", {localizedXML{"", "<p>Fixes</p>"}}},
                                      release{"1.1", "", "1700000000", {}}));
  EXPECT_EQ(c.ContentRating, (contentRating{"oars-1.1", {contentAttribute{"violence-cartoon", "mild"}}}));
  EXPECT_THAT(c.Translations, ElementsAre(translation{"example"}));
  EXPECT_EQ(c.ProjectLicense, "GPL-3.0-or-later");
  EXPECT_THAT(c.Extends, ElementsAre("org.example.Parent"));
  EXPECT_EQ(c.Bundle, (bundle{"flatpak", "app/org.example.App/x86_64/stable"}));
  EXPECT_THAT(c.Custom, ElementsAre(customValue{"flathub::verification::verified", "true"}));
  EXPECT_THAT(c.Metadata, ElementsAre(customValue{"flathub::verification::method", "website"}));
  EXPECT_EQ(doc->Components[1].Type, "addon");
  EXPECT_EQ(doc->Components[1].ID, "org.example.App.Plugin");
}

// With a single component as root there is no enclosing element to carry an origin, so the origin
// must come back empty while the component still lands in the same list.
TEST(ParseTest, MetainfoRootGivesOneComponentAndNoOrigin) {
  auto doc = Parse(R"(<component type="desktop"><id>a.b</id><name>A</name></component>)");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Origin, "");
  ASSERT_EQ(doc->Components.size(), 1u);
  EXPECT_EQ(doc->Components[0].ID, "a.b");
}

TEST(ParseTest, MatchesLocalNamesWhateverThePrefix) {
  // The prefix "as" is declared on the root, but "n" and "foo" are declared nowhere. The document
  // must still decode, with foo:lang setting the language just as xml:lang would, so the reader
  // must not insist on declared namespaces.
  auto doc = Parse(R"(<as:components xmlns:as="urn:x" as:origin="o"><as:component>
      <as:id>x</as:id><as:name foo:lang="de">X</as:name><n:name>Y</n:name></as:component></as:components>)");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Origin, "o");
  ASSERT_EQ(doc->Components.size(), 1u);
  EXPECT_EQ(doc->Components[0].ID, "x");
  EXPECT_THAT(doc->Components[0].Names, ElementsAre(localizedText{"de", "X"}, localizedText{"", "Y"}));
}

// A repeated single-valued element replaces the earlier one as a whole, attributes and children
// included, whereas developer names accumulate.
TEST(ParseTest, SingleValuesKeepTheLastOccurrence) {
  auto doc = Parse(R"(<component>
      <id>first</id><id>second</id>
      <project_license>MIT</project_license><project_license>GPL</project_license>
      <project_group>A</project_group><project_group>B</project_group>
      <bundle type="a">one</bundle><bundle>two</bundle>
      <content_rating type="oars-1.0"><content_attribute id="x">mild</content_attribute></content_rating>
      <content_rating type="oars-1.1"/>
      <developer><name>D1</name></developer><developer><name>D2</name></developer>
    </component>)");
  ASSERT_TRUE(doc) << doc.error().Text();
  const Component& c = doc->Components.at(0);
  EXPECT_EQ(c.ID, "second");
  EXPECT_EQ(c.ProjectLicense, "GPL");
  EXPECT_EQ(c.ProjectGroup, "B");
  // The second bundle has no type, so the result is an empty type and not the "a" of the first:
  // nothing carries over between occurrences.
  EXPECT_EQ(c.Bundle, (bundle{"", "two"}));
  // The empty second rating also clears the attribute list that the first one had filled.
  EXPECT_EQ(c.ContentRating, (contentRating{"oars-1.1", {}}));
  // The exception to the rule: names from both developer elements are kept, in document order.
  EXPECT_THAT(c.Developer.Names, ElementsAre(localizedText{"", "D1"}, localizedText{"", "D2"}));
}

TEST(ParseTest, TextIsTheElementsOwnCharacterDataDecoded) {
  // The name is put together from pieces: "A", then nothing for the child element b, then the
  // decoded "<", the decimal reference 233, the hexadecimal reference 263A, and the CDATA content
  // taken literally as "<raw>". The id nested in the unknown element must not overwrite the
  // component's own.
  auto doc = Parse(
      "<component><id> spaced\n</id><name>A<b>skipped</b>&lt;&#233;&#x263A;<![CDATA[<raw>]]></name>"
      "<unknown><id>not mine</id></unknown></component>");
  ASSERT_TRUE(doc) << doc.error().Text();
  const Component& c = doc->Components.at(0);
  // Blanks and line breaks around text are kept; nothing is trimmed here, unlike in the width and
  // height attributes.
  EXPECT_EQ(c.ID, " spaced\n");
  EXPECT_EQ(c.Names.at(0).Text, "A<\u00e9\u263a<raw>");
}

TEST(ParseTest, DimensionsAreIntegersWithOptionalBlanks) {
  // Surrounding blanks, a leading plus and a negative number are all accepted, and an empty
  // attribute counts as 0. A value of blanks alone is refused, which the BlankWidth case below
  // covers.
  auto doc = Parse(R"(<component><icon type="cached" width=" 48 " height="+32">a</icon>
      <icon type="cached" width="" height="-1">b</icon></component>)");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Components[0].Icons[0].Width, 48);
  EXPECT_EQ(doc->Components[0].Icons[0].Height, 32);
  EXPECT_EQ(doc->Components[0].Icons[1].Width, 0);
  EXPECT_EQ(doc->Components[0].Icons[1].Height, -1);
}

TEST(ParseTest, DoctypeIsSkipped) {
  // A declared entity that is never used does no harm; attribute defaults are not applied.
  auto doc = Parse(R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE component [
  <!ENTITY unused "x">
  <!ATTLIST component type CDATA "from-dtd">
]>
<component><id>a</id></component>)");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The ATTLIST above offers "from-dtd" as the default type. An empty string here shows that the
  // default was not applied.
  EXPECT_EQ(doc->Components[0].Type, "");
}

// One row of the failure table: the input, and a fragment that the error text must contain.
struct BrokenDocument {
  // Becomes part of the generated test name, so it must be unique in the table and consist of
  // letters, digits or underscores.
  const char* name;
  std::string xml;
  // Matched as a substring, which leaves the rest of the message free to change.
  const char* reason;
};

class BrokenDocumentTest : public ::testing::TestWithParam<BrokenDocument> {};

// Runs once for each row. The fixed prefix is checked apart from the reason, so a message with the
// right cause but without its context still fails.
TEST_P(BrokenDocumentTest, FailsToDecode) {
  auto doc = Parse(GetParam().xml);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Text(), StartsWith("decode appstream xml: "));
  EXPECT_THAT(doc.error().Text(), HasSubstr(GetParam().reason));
}

// Several rows pin down that an undefined entity fails wherever it stands: in text, in an
// attribute, inside a description kept as markup, and inside an element that the reader otherwise
// skips. Declaring the entity in the DTD does not help. The lambda at the end turns the row's name
// into the test name in place of a running index.
INSTANTIATE_TEST_SUITE_P(
    Documents, BrokenDocumentTest,
    ::testing::Values(
        BrokenDocument{"WidthNotInteger", R"(<component><icon width="6x4">a</icon></component>)", "width"},
        BrokenDocument{"HeightFraction", R"(<component><icon height="1.5">a</icon></component>)", "height"},
        BrokenDocument{"BlankWidth", R"(<component><icon width="  ">a</icon></component>)", "width"},
        BrokenDocument{"ImageWidth",
                       R"(<component><screenshots><screenshot><image width="x"/></screenshot></screenshots></component>)",
                       "width"},
        BrokenDocument{"OtherEncoding",
                       R"(<?xml version="1.0" encoding="ISO-8859-1"?><component><id>a</id></component>)",
                       "encoding"},
        BrokenDocument{"HtmlEntity", R"(<component><name>a&nbsp;b</name></component>)", "undefined entity"},
        BrokenDocument{"HtmlEntityInDescription",
                       R"(<component><description><p>a&nbsp;b</p></description></component>)", "undefined entity"},
        BrokenDocument{"EntityFromDtdInText",
                       R"(<!DOCTYPE component [<!ENTITY e "boom">]><component><id>&e;</id></component>)",
                       "undefined entity"},
        BrokenDocument{"EntityFromDtdInAttribute",
                       R"(<!DOCTYPE component [<!ENTITY e "boom">]><component type="&e;"/>)", "undefined entity"},
        BrokenDocument{"EntityFromDtdInSkippedElement",
                       R"(<!DOCTYPE component [<!ENTITY e "boom">]><component><x>&e;</x></component>)",
                       "undefined entity"},
        BrokenDocument{"EntityWithExternalSubset",
                       R"(<!DOCTYPE component SYSTEM "http://example.org/x.dtd"><component><id>&e;</id></component>)",
                       "undefined entity"},
        BrokenDocument{"WrongRoot", R"(<application><id>a</id></application>)", "root element"},
        BrokenDocument{"Unclosed", R"(<components><component><id>a</id></components>)", "syntax error"},
        BrokenDocument{"InvalidUtf8", "<component><id>\xff</id></component>", "syntax error"},
        BrokenDocument{"Empty", "", "syntax error"}),
    [](const ::testing::TestParamInfo<BrokenDocument>& info) { return std::string(info.param.name); });

TEST(ParseTest, ReadsFromAStream) {
  // The string stream needs a std::string, so the view is copied explicitly.
  std::istringstream in{std::string(kCatalogue)};
  auto doc = Parse(in);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Components.size(), 2u);
}

// Asserts no particular outcome for a document, just that reading for display succeeds exactly
// when full reading does. What display reading drops must therefore still be validated: a bad icon
// width or an unknown entity may not slip through because its element is discarded.
TEST(ParseTest, ArbitraryDocumentsEitherDecodeOrFail) {
  const std::vector<std::string> fragments = {
      "<components>", "</components>", "<component>", "</component>", "<id>", "</id>", "<name xml:lang='de'>",
      "</name>", "<description>", "</description>", "<p>", "</p>", "<icon width='4'>", "<icon width='x'>",
      "</icon>", "<screenshots><screenshot><image type='source' width='1'>", "</image></screenshot></screenshots>",
      "<releases><release version='1'>", "</release></releases>", "&amp;", "&bogus;", "<!DOCTYPE c [<!ENTITY e 'x'>]>",
      "&e;", "<!-- c -->", "<![CDATA[x]]>", "text", "\xff", "<custom><value key='k'>", "</value></custom>"};
  // A fixed seed makes each run build the same documents. The engine's output is laid down by the
  // standard, and taking remainders avoids the library distributions, whose results may differ
  // between implementations.
  std::mt19937 rng(11);
  ParseOptions display;
  display.display_locales = Locales{"de"};
  for (int round = 0; round < 600; ++round) {
    std::string xml;
    // Gives 0 to 13 fragments, so the empty document is among the possible inputs.
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) xml += fragments[rng() % fragments.size()];
    auto full = Parse(xml);
    auto lean = Parse(xml, display);
    // The document is printed on failure, since it cannot be read off the source.
    ASSERT_EQ(full.has_value(), lean.has_value()) << xml;
    if (!full) {
      EXPECT_THAT(full.error().Text(), StartsWith("decode appstream xml: ")) << xml;
    }
  }
}

// --- ParseFile -------------------------------------------------------------------

class ParseFileTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this member is not shared between
  // them.
  testing::TempDir dir_;
};

// The same content goes through both routes, and the ".gz" suffix of the path picks which one.
TEST_F(ParseFileTest, ReadsPlainAndGzipFiles) {
  testing::WriteFile(dir_ / "a.xml", kCatalogue);
  testing::WriteFile(dir_ / "a.xml.gz", testing::Gzip(kCatalogue));
  for (const char* name : {"a.xml", "a.xml.gz"}) {
    auto doc = ParseFile(dir_ / name);
    ASSERT_TRUE(doc) << name << ": " << doc.error().Text();
    EXPECT_EQ(doc->Components.size(), 2u) << name;
  }
}

TEST_F(ParseFileTest, ReadsConcatenatedGzipMembers) {
  // Two members inflate to two documents back to back, which is junk after the first.
  const std::string xml = "<component><id>a</id>";
  // The first member holds the start tag and the id, the second just the closing tag. Reading that
  // stopped at the end of the first member would see an unclosed component and fail, so success
  // shows that the inflated members are joined into one stream.
  testing::WriteFile(dir_ / "split.xml.gz", testing::Gzip(xml) + testing::Gzip("</component>"));
  auto doc = ParseFile(dir_ / "split.xml.gz");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Components.at(0).ID, "a");
}

// Compares the piecewise reading with the whole one: same origin, same components, same order. The
// second half shows that the sink can already have received components when an error is returned,
// so a caller must be ready to discard them.
TEST_F(ParseFileTest, EachComponentIsHandedOutAsItIsRead) {
  testing::WriteFile(dir_ / "a.xml.gz", testing::Gzip(kCatalogue));
  std::vector<Component> seen;
  auto origin = ParseFileEach(dir_ / "a.xml.gz", {}, [&](Component&& c) { seen.push_back(std::move(c)); });
  ASSERT_TRUE(origin) << origin.error().Text();
  auto whole = ParseFile(dir_ / "a.xml.gz");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*origin, whole->Origin);
  EXPECT_EQ(seen, whole->Components);

  // A fault after the first component: that one was handed out, and the reading fails.
  testing::WriteFile(dir_ / "broken.xml", "<components><component><id>a</id></component><component></wrong>");
  // The first reading left two components in the list, and the count below must cover the broken
  // file alone.
  seen.clear();
  auto broken = ParseFileEach(dir_ / "broken.xml", {}, [&](Component&& c) { seen.push_back(std::move(c)); });
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), StartsWith("decode appstream xml: "));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, "a");
}

TEST_F(ParseFileTest, AnEarlyFaultEndsTheReadingOfALargeGzipFile) {
  // The inflating runs ahead on a thread of its own; the fault must stop it too.
  std::string xml = "<components><component></wrong>";
  // Adds 8 MiB of blanks behind the fault. They compress to very little on disk, but leave plenty
  // still to inflate when the parser gives up near the start.
  xml += std::string(8 << 20, ' ');
  testing::WriteFile(dir_ / "large.xml.gz", testing::Gzip(xml));
  auto doc = ParseFile(dir_ / "large.xml.gz");
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Text(), HasSubstr("mismatched tag"));
}

// The suffix test is case-sensitive. The gzip bytes therefore reach the XML parser unopened, and
// the error carries the decode prefix and not the gunzip one.
TEST_F(ParseFileTest, UpperCaseGzSuffixIsReadAsPlainXml) {
  testing::WriteFile(dir_ / "a.xml.GZ", testing::Gzip(kCatalogue));
  auto doc = ParseFile(dir_ / "a.xml.GZ");
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Text(), StartsWith("decode appstream xml: "));
}

// The prefix tells how far the reading got: "open" when the file cannot be opened, "gunzip" when
// the first gzip header is bad or incomplete, and "decode appstream xml" for gzip faults met
// later, while the parser is already consuming data.
TEST_F(ParseFileTest, ReportsEachFailureWithItsContext) {
  testing::WriteFile(dir_ / "plain.xml.gz", kCatalogue);
  testing::WriteFile(dir_ / "empty.xml.gz", "");
  // Three bytes are a valid beginning of a gzip header, which is ten bytes at least. That makes
  // the end of file "unexpected", whereas the file with no bytes at all reports a plain EOF.
  testing::WriteFile(dir_ / "short.xml.gz", "\x1f\x8b\x08");
  std::string truncated = testing::Gzip(kCatalogue);
  // Half the file keeps the header intact, so the opening succeeds and the fault shows up during
  // parsing.
  truncated.resize(truncated.size() / 2);
  testing::WriteFile(dir_ / "truncated.xml.gz", truncated);
  std::string corrupt = testing::Gzip(kCatalogue);
  // A gzip member ends in eight bytes, four of checksum and then four of length, so the sixth byte
  // from the end lies in the checksum. XOR with a nonzero value is certain to change it, while the
  // compressed data stays valid.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC
  testing::WriteFile(dir_ / "corrupt.xml.gz", corrupt);
  // Bytes after a finished member are taken as the start of another one, hence the complaint about
  // a header and not about trailing data.
  testing::WriteFile(dir_ / "trailing.xml.gz", testing::Gzip(kCatalogue) + "garbage");

  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"missing.xml", "open " + (dir_ / "missing.xml") + ": No such file or directory"},
      {"plain.xml.gz", "gunzip " + (dir_ / "plain.xml.gz") + ": gzip: invalid header"},
      {"empty.xml.gz", "gunzip " + (dir_ / "empty.xml.gz") + ": EOF"},
      {"short.xml.gz", "gunzip " + (dir_ / "short.xml.gz") + ": unexpected EOF"},
      {"truncated.xml.gz", "decode appstream xml: unexpected EOF"},
      {"corrupt.xml.gz", "decode appstream xml: gzip: incorrect data check"},
      {"trailing.xml.gz", "decode appstream xml: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto doc = ParseFile(dir_ / c.name);
    ASSERT_FALSE(doc) << c.name;
    // Compares the whole message, so wording, path and prefix are all fixed here, including the
    // system's own text for a missing file.
    EXPECT_EQ(doc.error().Text(), c.expected) << c.name;
  }
}

// Tries the cap from both sides: far below the inflated size, then exactly equal to it.
TEST_F(ParseFileTest, InflatedSizeHasACap) {
  // The loop stops at the first length of 200000 or more: 12 characters plus 6061 components of 33
  // make 200025, and the closing tag brings it to 200038.
  std::string big = "<components>";
  while (big.size() < 200000) big += "<component><id>x</id></component>";
  big += "</components>";
  testing::WriteFile(dir_ / "big.xml.gz", testing::Gzip(big));
  ParseOptions options;
  options.max_inflated_bytes = 100000;
  auto doc = ParseFile(dir_ / "big.xml.gz", options);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().Text(), StartsWith("decode appstream xml: gzip: inflated size exceeds 100000 bytes"));
  // A document of exactly the permitted size must still decode, so the limit is inclusive.
  options.max_inflated_bytes = big.size();
  EXPECT_TRUE(ParseFile(dir_ / "big.xml.gz", options));
}

// --- Reading for display ------------------------------------------------------------

constexpr std::string_view kTranslated = R"(<components><component>
  <id>t</id>
  <name xml:lang="fr">Nom</name><name>Name</name><name xml:lang="de_AT">Name AT</name>
  <name xml:lang="de">Name DE</name><name>Second untranslated</name><name xml:lang="pt_BR">Nome</name>
  <summary xml:lang="fr">Résumé</summary><summary xml:lang="es">Resumen</summary>
  <description xml:lang="fr"><p>FR</p></description><description><p>C</p></description>
  <description xml:lang="de"><p>DE</p></description>
  <developer><name xml:lang="ja">J</name><name>Dev</name></developer>
  <screenshots><screenshot>
    <caption xml:lang="de">Bild</caption><caption>Picture</caption>
    <image type="source">s0</image><image type="thumbnail" width="10">t</image><image type="other">o</image>
    <image type="thumbnail">no width</image><image type="thumbnail" width="10">t-same</image>
    <image type="thumbnail" width="5">t-narrow</image><image type="source">s</image>
  </screenshot></screenshots>
  <releases><release version="1"><description xml:lang="de"><p>Neu</p></description>
    <description><p>New</p></description></release></releases>
  <custom><value key="flathub::verification::verified">true</value><value key="other">x</value></custom>
  <keywords><keyword>k</keyword><keyword xml:lang="fr">mot</keyword></keywords>
</component></components>)";

// Reads the document in full and for display, and requires the same mapped results for the same
// locales. The sets include an empty one, an upper-case "FR" and "xx", which matches no entry. The
// summary exists in French and Spanish alone, so for some sets the choice has to work without a
// match or an untranslated text.
TEST(ParseForDisplayTest, DropsOnlyWhatNoLocalizedChoiceCanPick) {
  auto full = Parse(kTranslated);
  ASSERT_TRUE(full) << full.error().Text();
  const std::vector<Locales> locale_sets = {{}, {"de_DE", "de"}, {"pt_BR", "pt"}, {"FR"}, {"es", "de"}, {"xx"}};
  for (const Locales& locales : locale_sets) {
    ParseOptions options;
    options.display_locales = locales;
    auto lean = Parse(kTranslated, options);
    ASSERT_TRUE(lean) << lean.error().Text();
    const Component& a = full->Components.at(0);
    const Component& b = lean->Components.at(0);
    EXPECT_EQ(a.ToAppStream("r", locales), b.ToAppStream("r", locales));
    EXPECT_EQ(a.SummaryDescription(locales), b.SummaryDescription(locales));
    EXPECT_EQ(pickLocalizedText(a.Names, locales), pickLocalizedText(b.Names, locales));
    // Without this check, a display reading that dropped nothing would pass the comparisons above.
    // At least one of the six names has to go for each locale set.
    EXPECT_LT(b.Names.size(), a.Names.size());
    // Keywords are not thinned out: the French one stays whatever the locales are.
    EXPECT_EQ(b.Keywords, a.Keywords);
  }
}

TEST(ParseForDisplayTest, KeepsOnlyUsedImagesAndVerificationValues) {
  ParseOptions options;
  options.display_locales = Locales{"de"};
  auto doc = Parse(kTranslated, options);
  ASSERT_TRUE(doc) << doc.error().Text();
  const Component& c = doc->Components.at(0);
  // Of the sources s0 and s the last wins. Among the thumbnails the greatest width is 10, shared
  // by t and t-same, and the first of them is kept. The source leads the result although s stands
  // after t in the document.
  EXPECT_THAT(c.Screenshots.at(0).Images,
              ElementsAre(image{"source", 0, 0, "s"}, image{"thumbnail", 10, 0, "t"}));
  EXPECT_THAT(c.Custom, ElementsAre(customValue{"flathub::verification::verified", "true"}));
  // Not just the exact match survives: the French name and the regional de_AT stay alongside de
  // and the untranslated one. The second untranslated name and the Brazilian one are dropped.
  EXPECT_THAT(c.Names, ElementsAre(localizedText{"fr", "Nom"}, localizedText{"", "Name"},
                                   localizedText{"de_AT", "Name AT"}, localizedText{"de", "Name DE"}));
}

}  // namespace
}  // namespace appstream
