/*
 * Pins down the exact scores, the order and cut of ranked results, and the merge keys. Result
 * builds records with just the fields a case needs, and Score prepares the query as RankSearch
 * does, so the score table can call SearchScore directly. The tables hold literal totals and keys,
 * so changing a weight or a normalizing step means updating the rows it touches.
 */
#include "internal/core/service/search_rank.h"

#include <gtest/gtest.h>

#include "pkg/base/text.h"

namespace service {
namespace {

storeapi::SearchResult Result(std::string name, std::string id = "", std::string summary = "",
                              std::vector<std::string> keywords = {}, std::string backend = "") {
  storeapi::SearchResult r;
  r.Name = std::move(name);
  r.ID = std::move(id);
  r.Summary = std::move(summary);
  r.Backend = std::move(backend);
  // Without keywords AppStream stays unset, so most rows also cover results that carry no such
  // data.
  if (!keywords.empty()) {
    r.AppStream.emplace();
    r.AppStream->Keywords = std::move(keywords);
  }
  return r;
}

int Score(std::string_view query, const storeapi::SearchResult& r) {
  // Kept in a named variable because the words from Fields refer to its characters during scoring.
  const std::string q = base::ToLower(base::TrimSpace(query));
  return SearchScore(q, base::Fields(q), r);
}

// Totals are sums of bonuses: "MyPaint" merely contains "paint", so it gets 100 plus 30 for the
// word. In the "photo editor" row the whole query is a prefix of the name, which gives the 500 +
// 100.
TEST(SearchScoreTest, ScoreTable) {
  const struct {
    const char* query;
    storeapi::SearchResult result;
    int want;
  } cases[] = {
      {"paint", Result("Paint", "app.Paint", "Draw pictures"), 1650},
      {"paint", Result("Paint"), 1630},
      {"paint", Result("Paintbrush"), 630},
      {"paint", Result("MyPaint"), 130},
      {"PAINT", Result("paint"), 1630},
      {"paint", Result("Other", "", "paint things"), 10},
      {"draw", Result("Other", "", "", {"Drawing", "sketch", "DRAW"}), 50},
      {"   ", Result("Paint", "paint"), 0},
      {"", Result("x"), 0},
      // Two words: the whole query matches nothing, each word adds its share.
      {"photo editor", Result("Photo Editor Pro", "org.photo", "An editor"), 500 + 100 + 30 + 20 + 30 + 10},
      {"\xC3\x89" "cole", Result("\xC3\xA9" "cole"), 1630},  // Unicode lower-casing
      // An ideographic space splits words and is trimmed like a blank; the
      // whole query then no longer matches the name's ASCII blank.
      {"\xE3\x80\x80" "photo" "\xE3\x80\x80" "editor", Result("Photo Editor Pro", "org.photo", "An editor"),
       30 + 20 + 30 + 10},
  };
  for (const auto& c : cases) EXPECT_EQ(Score(c.query, c.result), c.want) << c.query << " / " << c.result.Name;
}

// Only the last of the 61 inputs matches. It moves to the front, and the zero-scored items follow
// in input order, so item0 to item48 fill the other 49 places.
TEST(SearchScoreTest, RankIsStableAndCut) {
  std::vector<storeapi::SearchResult> in;
  for (int i = 0; i < 60; ++i) in.push_back(Result("item" + std::to_string(i)));
  in.push_back(Result("paint"));
  auto ranked = RankSearch(in, "paint", 50);
  // Asserted rather than expected, because the indexed reads below need all 50 entries.
  ASSERT_EQ(ranked.size(), 50u);
  EXPECT_EQ(ranked[0].Name, "paint");
  EXPECT_EQ(ranked[1].Name, "item0");
  EXPECT_EQ(ranked[49].Name, "item48");

  // RankSearch takes its list by value, so `in` is still intact here. A blank query trims to
  // nothing and scores 0 for every result.
  auto blanks = RankSearch(in, "  ", 50);
  ASSERT_EQ(blanks.size(), 50u);
  EXPECT_EQ(blanks[0].Name, "item0") << "a blank query keeps the backend's order";
  EXPECT_EQ(RankSearch(in, "x", 0).size(), in.size()) << "no limit";
  EXPECT_TRUE(RankSearch({}, "x", 5).empty());
}

// In the "legacypackages" row the marker matches inside the longer word, which leaves
// "x86_64-linux.default"; that is not exactly "default", so the id stays the key.
// "org.app.Viewer-bin" first loses everything up to its last dot, then the ending.
TEST(CanonicalKeyTest, KeyTable) {
  const struct {
    storeapi::SearchResult r;
    const char* want;
  } cases[] = {
      {Result("Paint", "app.Paint", "", {}, "flatpak"), "paint"},
      {Result("Paint", "paint", "", {}, "nix"), "paint"},
      {Result("X", "org.Example.", "", {}, "flatpak"), "org.example."},
      {Result(" Hello ", "x.packages.default", "", {}, "nix"), "hello"},
      {Result("Hello", "legacypackages.x86_64-linux.default", "", {}, "nix"), "legacypackages.x86_64-linux.default"},
      {Result("Full", "texlive.packages.full", "", {}, "nix"), "full"},
      {Result("", "foo-bin-unwrapped", "", {}, "nix"), "foo"},
      {Result("", "foo-unwrapped-bin", "", {}, "nix"), "foo-unwrapped"},
      {Result("Some Name", "  ", "", {}, "appimage"), "some name"},
      {Result("", "", "", {}, "brew"), ""},
      {Result("N", "org.app.Viewer-bin", "", {}, "flatpak"), "viewer"},
      // Unicode white space (no-break, ideographic) is trimmed from the id;
      // the name that stands in for an empty id is not trimmed.
      {Result("", "\xC2\xA0Paint\xE3\x80\x80", "", {}, "appimage"), "paint"},
      {Result(" Pad ", "", "", {}, "appimage"), " pad "},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalSearchKey(c.r), c.want) << c.r.ID;
  // The first marker counts, so a later "packages." remains part of the variant.
  EXPECT_EQ(NixSetVariant("a.packages.b.packages.c"), "b.packages.c");
  EXPECT_EQ(NixSetVariant("hello"), "");
}

}  // namespace
}  // namespace service
