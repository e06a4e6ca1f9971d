// The catalogue feed, the catalogue queries and the one repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/feed.h"
#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "internal/core/port/errors.h"
#include "testing/private_bus.h"

namespace appimage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Answer;

// The entries differ so that each shows other rules: Alpha has several downloads of which the
// first is no AppImage, Beta has a link type in the wrong case, Gamma has a homepage with an empty
// address before it, and Delta has an address that yields no repository. In the raw string "\n"
// stays a JSON escape, so that name holds a line break only once it is parsed.
constexpr const char* kFeed = R"({"items":[
  {"name":"Alpha","description":"<p>Draws things.</p><p>More text.</p>","categories":["Graphics"],
   "authors":[{"name":"A","url":"https://a.example","rank":1}],
   "links":[{"type":"Download","url":"https://e.org/alpha.zip"},{"type":"Download","url":"https://e.org/Alpha.AppImage"},
            {"type":"Download","url":"https://e.org/Alpha-2.appimage"},
            {"type":"Website","url":"https://alpha.example","verified":true}],
   "icons":["alpha/icons/128x128/alpha.png","alpha/second.png"],"screenshots":["s.png"]},
  {"name":"Beta","description":"Short.","categories":[],
   "links":[{"type":"github","url":"ignored/lowercase"},{"type":"GitHub","url":"https://github.com/owner/beta"}]},
  {"name":"Gamma","links":[{"type":"GitHub","url":"owner/gamma"},{"type":"Wikipedia","url":""},{"type":"Homepage","url":"https://gamma.example"}]},
  {"name":"Delta","links":[{"type":"GitHub","url":"https://github.com/../../etc?x=1"}]},
  {"name":"bad\nname"},
  {"name":"-rf"}
]})";

// Runs the adapter against a feed served on the loopback interface. Set up registers the address
// and the tests call Refresh themselves, so a test can change the answer first with server_.Set.
class FeedTest : public testutil::AdapterFixture {
 protected:
  // Fetches follow the proxy variables, as the https_proxy case further down shows, so what the
  // environment sets is cleared once before the tests of this suite.
  static void SetUpTestSuite() { testutil::ClearProxyVariables(); }
  void SetUp() override {
    // The order matters: the repository is added through adapter_, so that has to be made first,
    // and the base fixture is set up before either.
    AdapterFixture::SetUp();
    Make();
    server_.Set("/feed.json", Answer{.body = kFeed});
    ASSERT_TRUE(adapter_->AddRepository({}, "appimagehub", server_.URL("/feed.json")));
  }

  // Sorting by id makes the result independent of the feed's order: kFeed lists Gamma before
  // Delta, and the expectation has Delta first.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    const auto rows = db_->Query("SELECT id FROM appimage_catalog ORDER BY id");
    for (const auto& row : rows.value()) ids.push_back(row.Text(0));
    return ids;
  }

  // Gives the columns of one row by name, or an empty map when there is no such row. Indexing an
  // empty map yields an empty text, so expecting "" says something only once Ids has shown that
  // the row exists.
  std::map<std::string, std::string> Row(const std::string& id) {
    std::map<std::string, std::string> out;
    auto row = db_->QueryRow(
        "SELECT name, description, categories, download_url, zsync_url, homepage, icon_url, github_repo, "
        "refreshed_at FROM appimage_catalog WHERE id = ?",
        {id});
    // The names must stay in the order of the SELECT list, since the loop below pairs them with
    // the values by position.
    const char* columns[] = {"name", "description", "categories", "download_url", "zsync_url",
                             "homepage", "icon_url", "github_repo", "refreshed_at"};
    if (!row || !*row) return out;
    for (std::size_t i = 0; i < 9; ++i) out[columns[i]] = (*row)->Text(i);
    return out;
  }

  testutil::LoopbackServer server_;
};

TEST_F(FeedTest, RefreshReplacesTheCatalogue) {
  ASSERT_TRUE(adapter_->Refresh({}));
  EXPECT_THAT(Ids(), ElementsAre("Alpha", "Beta", "Delta", "Gamma"))
      << "names unfit for apps are skipped; members of links and authors beyond the two texts are ignored";
  auto alpha = Row("Alpha");
  EXPECT_EQ(alpha["categories"], "[\"Graphics\"]");
  // The zip file is passed over and the first of the two AppImages is taken, not the one with the
  // higher version.
  EXPECT_EQ(alpha["download_url"], "https://e.org/Alpha.AppImage");
  EXPECT_EQ(alpha["homepage"], "https://alpha.example");
  EXPECT_EQ(alpha["icon_url"], "alpha/icons/128x128/alpha.png");
  EXPECT_EQ(alpha["github_repo"], "");
  EXPECT_EQ(alpha["zsync_url"], "");
  EXPECT_THAT(alpha["refreshed_at"], ::testing::MatchesRegex("[0-9-]+ [0-9:.]+ \\+0000 UTC"));
  auto beta = Row("Beta");
  // An empty list in the feed is stored as "[]" and a missing one as "null", as Gamma shows, so
  // the two cases stay apart in the table.
  EXPECT_EQ(beta["categories"], "[]");
  EXPECT_EQ(beta["github_repo"], "owner/beta");
  // Beta has no website link, so the homepage falls back to the GitHub page. The link typed
  // "github" in lower case is not considered, or its repository would have come first.
  EXPECT_EQ(beta["homepage"], "https://github.com/owner/beta");
  auto gamma = Row("Gamma");
  EXPECT_EQ(gamma["categories"], "null");
  EXPECT_EQ(gamma["github_repo"], "owner/gamma");
  EXPECT_EQ(gamma["homepage"], "https://gamma.example");
  EXPECT_EQ(Row("Delta")["github_repo"], "") << "a repository that is not owner/name is left out";

  // An empty feed is a valid one and empties the table: a refresh replaces the rows and does not
  // merge them.
  server_.Set("/feed.json", Answer{.body = R"({"items":[]})"});
  ASSERT_TRUE(adapter_->Refresh({}));
  EXPECT_TRUE(Ids().empty());
  server_.Set("/feed.json", Answer{.body = R"({})"});
  ASSERT_TRUE(adapter_->Refresh({}));

  // A document that is null is the empty document.
  server_.Set("/feed.json", Answer{.body = kFeed});
  // The catalogue is filled again first, so that the null document has rows to remove.
  ASSERT_TRUE(adapter_->Refresh({}));
  server_.Set("/feed.json", Answer{.body = "null"});
  auto emptied = adapter_->Refresh({});
  ASSERT_TRUE(emptied) << emptied.error().Text();
  EXPECT_TRUE(Ids().empty());
}

TEST_F(FeedTest, AnInsertThatCannotBePreparedKeepsTheOldCatalogue) {
  ASSERT_TRUE(adapter_->Refresh({}));
  const auto before = Ids();
  // The renamed column makes the insert statement fail to prepare. Ids reads only the id column,
  // so it still works afterwards and can show that the old rows are there.
  ASSERT_TRUE(db_->Exec("ALTER TABLE appimage_catalog RENAME COLUMN icon_url TO icon"));
  auto failed = adapter_->Refresh({});
  ASSERT_FALSE(failed);
  // The part after "prepare: " is SQLite's own message, passed on unchanged.
  EXPECT_EQ(failed.error().Text(), "prepare: table appimage_catalog has no column named icon_url");
  EXPECT_EQ(Ids(), before);
}

TEST_F(FeedTest, FailedRefreshesKeepTheOldCatalogue) {
  ASSERT_TRUE(adapter_->Refresh({}));
  // The loop goes through one catalogue, so a single failure that changed the rows would also show
  // in the cases after it.
  const auto before = Ids();
  struct Case {
    Answer answer;
    std::string error;
  };
  const std::string url = server_.URL("/feed.json");
  for (const Case& c : {
           // Both entries want the id "X". The first could be inserted and the second cannot, and
           // X must not remain beside or instead of the old rows.
           Case{Answer{.body = R"({"items":[{"name":"X"},{"name":"X"}]})"}, "insert X: "},
           Case{Answer{.status = 500, .body = "{}"}, "fetch " + url + ": status 500"},
           Case{Answer{.status = 304}, "fetch " + url + ": status 304"},
           Case{Answer{.body = R"({"items":[{"name":"X","categories":"Graphics"}]})"}, "parse feed: "},
           Case{Answer{.body = R"({"items":[{"name":"X","links":[{"type":1}]}]})"}, "parse feed: "},
           Case{Answer{.body = R"({"items":[{"name":"X","authors":[{"url":["x"]}]}]})"}, "parse feed: "},
           Case{Answer{.body = "not json"}, "parse feed: "},
           Case{Answer{.body = kFeed, .stall_after = 10, .cut = true}, "read body: "},
       }) {
    server_.Set("/feed.json", c.answer);
    auto failed = adapter_->Refresh({});
    ASSERT_FALSE(failed) << c.error;
    // Only the stage that failed is checked here; the exact wording of the parse errors is covered
    // by the feed reader's tests.
    EXPECT_THAT(failed.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(Ids(), before) << c.error;
  }
}

TEST_F(FeedTest, TheOneRepositoryAndItsAddress) {
  EXPECT_EQ(adapter_->ListRepositories({}).value()->front(),
            (storeapi::Repository{"appimagehub", "AppImageHub", server_.URL("/feed.json"), "appimage", "user", true}));
  // An empty address is refused here, while an empty default_feed_url in the options stands for
  // the public feed, as the end of this test shows.
  EXPECT_EQ(adapter_->AddRepository({}, "x", "").error().Text(), "feed url required");
  EXPECT_FALSE(adapter_->AddRepository({}, "x", "file:///etc/passwd"));
  // The name given does not matter, as there is one repository: removing it puts the default
  // address back, and the list still has an entry.
  ASSERT_TRUE(adapter_->RemoveRepository({}, "anything"));
  EXPECT_EQ(adapter_->ListRepositories({}).value()->front().URL, kDefaultFeedURL);

  // A feed address that is not http or https is never fetched; one that
  // does not parse makes no request.
  Make({"", 2, "error"}, storeapi::kScopeUser, Options{.default_feed_url = "file:///etc/passwd"});
  EXPECT_EQ(adapter_->Refresh({}).error().Text(),
            R"(fetch file:///etc/passwd: unsupported protocol scheme "file")");
  // The space in the host keeps the address from parsing, so the error begins with "request: " and
  // not with "fetch ".
  Make({"", 2, "error"}, storeapi::kScopeUser, Options{.default_feed_url = "http://exa mple.org/feed.json"});
  EXPECT_THAT(adapter_->Refresh({}).error().Text(), ::testing::StartsWith("request: "));

  // An empty address stands for the public feed (here through a proxy that is not there).
  testing_support::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  Make({"", 2, "error"}, storeapi::kScopeUser, Options{.default_feed_url = ""});
  // The fetch fails at the proxy, but the error names the address that was tried, which is enough
  // to show that the default was used.
  EXPECT_THAT(adapter_->Refresh({}).error().Text(),
              ::testing::StartsWith(std::string("fetch ") + kDefaultFeedURL + ": "));
}

TEST_F(FeedTest, SearchAndDetails) {
  ASSERT_TRUE(adapter_->Refresh({}));
  // A blank query is not an error: the call succeeds with no list at all, the same answer as for a
  // query without a match.
  EXPECT_FALSE(adapter_->Search({}, "  \t").value());
  // The word appears only in Alpha's description and in another case, so the search covers
  // descriptions and ignores case.
  auto found = adapter_->Search({}, "DRAWS");
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->size(), 1u);
  const storeapi::SearchResult& alpha = (**found)[0];
  EXPECT_EQ(alpha.ID, "Alpha");
  EXPECT_EQ(alpha.AppID, "Alpha");
  // The first paragraph becomes the summary. The description keeps the paragraphs, the first
  // included, joined by line breaks and without their tags.
  EXPECT_EQ(alpha.Summary, "Draws things.");
  EXPECT_EQ(alpha.Description, "Draws things.\nMore text.");
  EXPECT_EQ(alpha.Homepage, "https://alpha.example");
  EXPECT_EQ(alpha.Source, "appimagehub");
  EXPECT_EQ(alpha.Backend, "appimage");
  EXPECT_EQ(adapter_->Search({}, "a%a").value()->size(), 2u) << "% is a wildcard: Alpha and Gamma";
  EXPECT_FALSE(adapter_->Search({}, "zzz").value());

  auto beta = adapter_->GetDetails({}, "Beta");
  ASSERT_TRUE(beta && *beta);
  EXPECT_EQ((*beta)->Summary, "Short.");
  EXPECT_EQ((*beta)->Description, "") << "a one-paragraph description is the summary alone";
  // Unlike a search, a lookup by id respects case, so "beta" does not find "Beta".
  auto missing = adapter_->GetDetails({}, "beta");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(port::ErrPackageNotFound));
}

TEST_F(FeedTest, SearchReturnsTheFirst200ByName) {
  std::string feed = R"({"items":[)";
  // Starting at 1000 gives the numbers four digits each, so the order by name is also the order by
  // number.
  for (int i = 0; i < 250; ++i) feed += std::string(i ? "," : "") + R"({"name":"App)" + std::to_string(1000 + i) + R"("})";
  server_.Set("/feed.json", Answer{.body = feed + "]}"});
  ASSERT_TRUE(adapter_->Refresh({}));
  auto found = adapter_->Search({}, "app");
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->size(), 200u);
  EXPECT_EQ((*found)->front().ID, "App1000");
  // Of App1000 to App1249 the first 200 end at 1000 + 199.
  EXPECT_EQ((*found)->back().ID, "App1199");
}

}  // namespace
}  // namespace appimage
