// Reading feed documents into catalogue rows: what is stored, what is passed
// over and which mistakes make a document unreadable.
#include "internal/adapter/appimage/feed_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace appimage {
namespace {

using ::testing::ElementsAre;

// Each row as "name|description|categories|download|homepage|icon|github".
std::vector<std::string> Rows(const catalogRows& rows) {
  // Each row becomes one text, so an absent icon and an empty one look the same here, as do the
  // other plain texts. Only the categories keep the difference, as "null" against "[]".
  std::vector<std::string> out;
  std::string categories;
  // The texts of a row are views that hold only during the call, so each line is built as a string
  // of its own before the callback returns.
  auto walked = rows.ForEach([&](const catalogRow& r) -> base::Result<void> {
    std::string line(r.name);
    CategoriesJSON(r, categories);
    for (std::string_view text :
         {r.description, std::string_view(categories), r.download, r.homepage, r.icon, r.github}) {
      line += "|" + std::string(text);
    }
    out.push_back(line);
    return base::Ok();
  });
  EXPECT_TRUE(walked);
  return out;
}

// A document that is read without an error gives "no error", so a case that should have failed
// shows up as a plain mismatch of texts.
std::string Error(std::string_view document) {
  auto rows = parseFeed(document);
  return rows ? "no error" : rows.error().Text();
}

TEST(FeedReaderTest, EmptyDocumentsGiveNoRows) {
  // Null is accepted at each level: as the document, as the list and as an entry.
  for (const char* document : {"null", " null ", "{}", R"({"items":null})", R"({"items":[]})", R"({"items":[null]})"}) {
    auto rows = parseFeed(document);
    ASSERT_TRUE(rows) << document << ": " << rows.error().Text();
    EXPECT_EQ(rows->size(), 0u) << document;
  }
}

TEST(FeedReaderTest, EntriesBecomeRows) {
  auto rows = parseFeed(R"({"items":[
    {"name":"Alpha","description":"<p>Draws</p>","categories":["Graphics",null,"<&>"],"icons":["a.png","b.png"],
     "links":[{"type":"Download","url":"https://e.org/a.zip"},{"type":"Download","url":"https://e.org/A.AppImage"},
              null,{"type":"Website","url":"https://alpha.example"}]},
    {"name":"Beta","icons":[null,"b.png"],"categories":[],"links":[{"type":"GitHub","url":"https://github.com/o/beta"}]},
    {"name":"Gamma","links":[{"type":"GitHub","url":"https://github.com/../../etc"}]},
    {"name":"bad\nname"},{"name":"-rf"},{"description":"no name"}
  ]})");
  ASSERT_TRUE(rows) << rows.error().Text();
  // A null category becomes an empty text, while a null link is passed over. Beta's first icon is
  // null and counts as the icon, so the row has none and "b.png" is not taken instead. Gamma keeps
  // its GitHub page as homepage although the repository itself is refused.
  EXPECT_THAT(Rows(*rows),
              ElementsAre(R"(Alpha|<p>Draws</p>|["Graphics","","\u003c\u0026\u003e"]|https://e.org/A.AppImage|)"
                          R"(https://alpha.example|a.png|)",
                          "Beta||[]||https://github.com/o/beta||o/beta", "Gamma||null||https://github.com/../../etc||"))
      << "names unfit for apps are left out, and so is a repository that is not owner/name";
}

// Categories are stored as JSON text, where "<" takes six bytes: past a cap on
// the text of one entry, categories are left out rather than stored.
TEST(FeedReaderTest, CategoriesBeyondTheCapAreLeftOut) {
  const std::string huge(kMaxCategoriesText, 'c');
  // 65536 / 6 gives 10922 characters, which escape to 65532 bytes. With its two quotes the text
  // takes 65534 bytes, and the brackets and the categories already kept push the list past 65536.
  const std::string escaped(kMaxCategoriesText / 6, '<');  // fits as read, not once escaped
  // The filler has 65528 bytes. Brackets and quotes make that 65532, and the four bytes of ,"y"
  // bring the list to 65536. "z" would need four more and is left out.
  const std::string filler(kMaxCategoriesText - 8, 'f');  // with "y" the text is the cap exactly
  auto rows = parseFeed(R"({"items":[{"name":"A","categories":["Graphics",")" + huge + R"(","<",")" + escaped +
                        R"(","Office"]},{"name":"B","categories":[")" + filler + R"(","y","z"]}]})");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::string a, b;
  ASSERT_TRUE(rows->ForEach([&](const catalogRow& row) -> base::Result<void> {
    CategoriesJSON(row, row.name == "A" ? a : b);
    return base::Ok();
  }));
  // "Office" follows two categories that did not fit, so leaving one out does not end the list.
  EXPECT_EQ(a, R"(["Graphics","\u003c","Office"])");
  EXPECT_EQ(b, R"([")" + filler + R"(","y"])");
  EXPECT_EQ(b.size(), kMaxCategoriesText);
}

TEST(FeedReaderTest, MembersNotReadArePassedOverWhateverTheyHold) {
  // The "items" inside "x" is a number and must not be taken for the feed's own list, nor may the
  // "by" list inside a link disturb the link around it.
  auto rows = parseFeed(R"({"x":{"items":5},"items":[{"name":"A","rank":[1,{"deep":[null,true]}],
    "links":[{"type":"Website","url":"https://a.example","verified":{"by":[1]}}],
    "authors":[{"name":"N","url":"u","x":2}],"screenshots":["s.png"]}],"y":[{},[],1.5,"z"]})");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_THAT(Rows(*rows), ElementsAre("A||null||https://a.example||"));
}

TEST(FeedReaderTest, TheLastOfTwoMembersOfTheSameNameCounts) {
  // The first "items" and the first "categories" have wrong types, yet neither fails the document,
  // because a later member of the same name replaces them. The null "icons" clears the earlier
  // "x", the second "links" drops u1, and within one link the second "url" wins.
  auto rows = parseFeed(R"({"items":5,"items":[{"name":"A","name":"B","icons":["x"],"icons":null,
    "categories":1,"categories":["c"],"links":[{"type":"Website","url":"u1"}],"links":[{"type":"Website","url":"u2",
    "url":"u3"}]}]})");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_THAT(Rows(*rows), ElementsAre(R"(B||["c"]||u3||)"));
}

TEST(FeedReaderTest, MembersOfTheWrongTypeMakeTheDocumentUnreadable) {
  struct Case {
    const char* document;
    const char* error;
  };
  // Errors are compared whole, so the index and the member path are part of what is checked.
  for (const Case& c : {
           // In the third document a wrong type comes before the broken syntax, and the syntax
           // error is the one reported. A link with both texts wrong reports "type" even when
           // "url" comes first in the document.
           Case{"not json", "invalid JSON"},
           Case{R"({"items":[]} trailing)", "invalid JSON"},
           Case{R"({"items":[{"name":1}],)", "invalid JSON"},
           Case{"[]", "expected an object"},
           Case{R"("text")", "expected an object"},
           Case{R"({"items":{}})", "items: expected a list"},
           Case{R"({"items":[null,5]})", "items[1]: expected an object"},
           Case{R"({"items":[{"name":1}]})", "items[0].name: expected a text"},
           Case{R"({"items":[{"name":"A","description":[]}]})", "items[0].description: expected a text"},
           Case{R"({"items":[{"name":"A","categories":"Graphics"}]})",
                "items[0].categories: expected a list of texts"},
           Case{R"({"items":[{"name":"A","icons":["a",1]}]})", "items[0].icons: expected a list of texts"},
           Case{R"({"items":[{"name":"A","screenshots":[{}]}]})", "items[0].screenshots: expected a list of texts"},
           Case{R"({"items":[{"name":"A","links":[{"type":1}]}]})", "items[0].links.type: expected a text"},
           Case{R"({"items":[{"name":"A","links":[{"url":{}}]}]})", "items[0].links.url: expected a text"},
           Case{R"({"items":[{"name":"A","links":[{"url":2,"type":1}]}]})", "items[0].links.type: expected a text"},
           Case{R"({"items":[{"name":"A","authors":[5]}]})", "items[0].authors: expected a list of objects"},
           Case{R"({"items":[{"name":"A","authors":[{"url":["x"]}]}]})", "items[0].authors.url: expected a text"},
           // The first failing entry counts, and within it the first member in reading order.
           Case{R"({"items":[{"name":"A"},{"authors":5,"name":1},{"name":2}]})", "items[1].name: expected a text"},
       }) {
    EXPECT_EQ(Error(c.document), c.error) << c.document;
  }
}

TEST(FeedLinksTest, PicksTheFirstFittingLinkOfEachKind) {
  // Both a full address, http included, and a bare "owner/name" yield a repository, and the second
  // GitHub link does not replace the first.
  EXPECT_EQ(pickLinks({{"GitHub", "http://github.com/o/r"}, {"GitHub", "o/second"}}).github, "o/r");
  EXPECT_EQ(pickLinks({{"Download", "https://e.org/A.APPIMAGE"}}).download, "https://e.org/A.APPIMAGE");
  // A link with an empty address does not count as found, so the search goes on to the next
  // fitting type.
  EXPECT_EQ(pickLinks({{"Homepage", ""}, {"Wikipedia", "https://w.org/A"}}).homepage, "https://w.org/A");
  EXPECT_EQ(pickLinks({}).homepage, "");
  EXPECT_TRUE(IsRepositoryName("owner/repo.name_1-x"));
  // These break the rule in different ways: no slash, an empty part, a third part, ".." as a part,
  // or a character such as "?" or a space.
  for (const char* bad : {"", "owner", "owner/", "/repo", "o/r/x", "../r", "o/..", "o/r?x", "o r/x"}) {
    EXPECT_FALSE(IsRepositoryName(bad)) << bad;
  }
}

}  // namespace
}  // namespace appimage
