// The query body and the mapping of package documents, without a server.
#include "internal/adapter/nixsearch/documents.h"
#include "internal/adapter/nixsearch/reply_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nixsearch {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Wraps the documents as hits of a search reply. The "took", "total" and "_id" members are there
// for the reader to pass over.
std::string Reply(const json& documents) {
  json hits = json::array();
  for (const json& document : documents) hits.push_back({{"_id", "x"}, {"_source", document}});
  return json{{"took", 3}, {"hits", {{"total", {{"value", hits.size()}}}, {"hits", hits}}}}.dump();
}

// The cap of 50 is above the number of documents in these tests, so a missing result was dropped
// by the mapping and not by the limit.
base::Result<std::vector<storeapi::SearchResult>> Read(std::string_view reply) { return toSearchResults(reply, 50); }

TEST(QueryBodyTest, IsTheServiceQueryWithTrimmedTextAndLowerCaseWildcard) {
  const json expected = json::parse(R"({
    "from": 0, "size": 50,
    "sort": [{"_score": "desc"}, {"package_attr_name": "asc"}],
    "query": {"bool": {
      "filter": [{"term": {"type": {"value": "package"}}}],
      "must": [{"dis_max": {"tie_breaker": 0.7, "queries": [
        {"multi_match": {"type": "cross_fields", "query": "ÄRGER Fi*x", "analyzer": "whitespace",
                         "operator": "and", "auto_generate_synonyms_phrase_query": false,
                         "fields": ["package_attr_name^9", "package_attr_name.*^5.4", "package_programs^9",
                                    "package_programs.*^5.4", "package_pname^6", "package_pname.*^3.6",
                                    "package_description^1.3", "package_description.*^0.78",
                                    "package_longDescription^1", "package_longDescription.*^0.6"]}},
        {"wildcard": {"package_attr_name": {"value": "*ärger fi*x*", "case_insensitive": true}}}
      ]}}]
    }}
  })");
  // Blanks at both ends go while the inner one and the "*" stay, and "Ä" is lowered in the
  // wildcard alone. Comparing parsed JSON ignores the order of object members but not that of
  // lists, so the sort keys and the fields must keep theirs.
  EXPECT_EQ(buildQueryBody("  \u00c4RGER Fi*x\t\n", 50), expected);
}

TEST(MappingTest, MapsEveryMemberOfADocument) {
  // Each list starts with or contains an entry that gives nothing: an empty home page, a licence
  // without names, a maintainer whose name and e-mail are both empty. The next usable entry must
  // be taken, and the programs, system and position must not disturb the result.
  auto results = Read(Reply(json::array({json::parse(R"({
    "package_attr_name": "hello", "package_pname": "hello-bin", "package_pversion": "2.12.1",
    "package_description": "Says hello",
    "package_longDescription": "<p>First</p><ul><li>one</li><li>two</li></ul>",
    "package_homepage": ["", "https://example.org/hello"],
    "package_license": [{"fullName": "Full Licence"}, {"spdxId": "MIT"}, {}],
    "package_maintainers": [{"name": "", "email": ""}, {"email": "a@example.org"}],
    "package_programs": ["hello"], "package_system": "x86_64-linux", "package_position": "x.nix:1"
  })")})));
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 1u);
  const storeapi::SearchResult& r = results->front();
  EXPECT_EQ(r.ID, "hello");
  EXPECT_EQ(r.AppID, "hello");
  EXPECT_EQ(r.Name, "hello-bin");
  EXPECT_EQ(r.Version, "2.12.1");
  EXPECT_EQ(r.Summary, "Says hello");
  EXPECT_EQ(r.Description, "First\n\u2022 one\n\u2022 two");
  EXPECT_EQ(r.Homepage, "https://example.org/hello");
  EXPECT_EQ(r.License, "Full Licence, MIT");
  EXPECT_EQ(r.Backend, "nix");
  EXPECT_EQ(r.Source, "nixpkgs");
  EXPECT_FALSE(r.Installed);
  EXPECT_TRUE(r.Sources.empty());
  ASSERT_TRUE(r.AppStream.has_value());
  EXPECT_EQ(r.AppStream->Developer, "a@example.org");
  // One paragraph, not three: cleaning the markup leaves single line ends, and only a blank line
  // splits.
  EXPECT_THAT(r.AppStream->Paragraphs, ElementsAre("First\n\u2022 one\n\u2022 two"));
}

TEST(MappingTest, DropsDocumentsWithoutAttributeAndFillsDefaults) {
  // The first document has no attribute name and gives no result. The second has null maintainers,
  // which count as absent, and no long description. The third has no markup, so its blank line
  // survives and parts the two paragraphs.
  auto results = Read(Reply(json::array({
      {{"package_pname", "orphan"}},
      {{"package_attr_name", "plain"}, {"package_description", "short"}, {"package_maintainers", nullptr}},
      {{"package_attr_name", "prose"}, {"package_longDescription", "One.\n\nTwo."}},
  })));
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].Name, "plain");
  // Without a long description the short one stands in, so Description and Summary are the same
  // here.
  EXPECT_EQ((*results)[0].Description, "short");
  EXPECT_FALSE((*results)[0].AppStream.has_value());
  EXPECT_EQ((*results)[1].Description, "One.\n\nTwo.");
  ASSERT_TRUE((*results)[1].AppStream.has_value());
  EXPECT_THAT((*results)[1].AppStream->Paragraphs, ElementsAre("One.", "Two."));
  EXPECT_EQ((*results)[1].AppStream->Developer, "");
}

TEST(MappingTest, ReplyWithoutHitsIsEmptyAndWrongTypesFail) {
  auto empty = Read(R"({"hits": {"hits": []}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(Read(R"([1, 2])"));
  // A home page must come in a list, so a bare number fails the whole reply.
  EXPECT_FALSE(Read(Reply(json::array({{{"package_attr_name", "x"}, {"package_homepage", 7}}}))));
  // An attribute name of the wrong kind is an error, whereas a missing one only drops its
  // document.
  EXPECT_FALSE(Read(Reply(json::array({{{"package_attr_name", 5}}}))));
}

// One input and its expected text. The name becomes part of the test's name, so it must be unique
// and without blanks or punctuation.
struct CleanCase {
  std::string name;
  std::string html;
  std::string text;
};

class CleanRenderedHTMLTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanRenderedHTMLTest, GivesPlainLines) { EXPECT_EQ(cleanRenderedHTML(GetParam().html), GetParam().text); }

// The first case has no "<" and keeps even its outer blanks. U+00A0 counts as white space, so two
// of them become one blank. An unclosed "<b" swallows what follows, and the blank before it goes
// as trailing space. "</p>" alone yields a line end but no word, hence the empty text for markup
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanRenderedHTMLTest,
    ::testing::Values(CleanCase{"NoMarkupUnchanged", "  a\n\n  b  ", "  a\n\n  b  "},
                      CleanCase{"ParagraphAndList", "<p>First</p>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>",
                                "First\n\u2022 one\n\u2022 two"},
                      CleanCase{"WhiteSpaceRunsCollapse", "<p>a \t  b\u00a0\u00a0c</p>", "a b c"},
                      CleanCase{"EntitiesStay", "<p>fish &amp; chips</p>", "fish &amp; chips"},
                      CleanCase{"AttributesAndNesting", "<a href=\"x\">link</a> <em>here</em>", "link here"},
                      CleanCase{"UnclosedTagDropsTheRest", "text <b", "text"},
                      CleanCase{"StrayClosingBracketStays", "<p>a > b</p>", "a > b"},
                      CleanCase{"OnlyMarkup", "<p></p><br/>", ""}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return info.param.name; });

// Each replacement is made in one pass over the text, not by moving the rest of it.
TEST(CleanRenderedHTMLTimeTest, ALongListTakesOnePass) {
  // The input is 4 MiB of "<li>" without any closing tag, each one a replacement to make.
  constexpr std::size_t kItems = 1024 * 1024;
  std::string html;
  for (std::size_t i = 0; i < kItems; ++i) html += "<li>";
  const auto start = std::chrono::steady_clock::now();
  const std::string text = cleanRenderedHTML(html);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // moving the rest: minutes
  // Each item leaves the bullet's three bytes and a line end, its trailing blank trimmed; the
  // first line has no line end before it, so the total is 4194303.
  EXPECT_EQ(text.size(), kItems * 4 - 1);  // "\u2022" on each line
  EXPECT_TRUE(text.starts_with("\u2022\n\u2022\n"));
}

TEST(ParagraphsTest, SplitsAtBlankLinesAndDropsEmptyPieces) {
  // The pieces are " a\nb ", "", "c" and "": the single line end stays inside its paragraph, and
  // the empty pieces go.
  EXPECT_THAT(paragraphsFromText(" a\nb \n\n\n\nc\n\n"), ElementsAre("a\nb", "c"));
  // A text of blanks alone is one piece that trims to nothing.
  EXPECT_TRUE(paragraphsFromText("  ").empty());
}

}  // namespace
}  // namespace nixsearch
