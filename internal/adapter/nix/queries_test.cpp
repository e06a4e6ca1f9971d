// The read side against the stand-in `nix` and a loopback search service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/nix_test_util.h"
#include "internal/core/port/errors.h"

namespace nix {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempHome;
using testing_support::FakeNix;
using testing_support::NixReply;

// Runs the adapter's searches, detail lookups, installed lists, update checks and version query,
// then checks both what they return and which commands and HTTP requests they caused. The fixture
// owns the fake command, the loopback server, a database in a temporary home, a captured log and a
// clock; `Make` wires them into an adapter that borrows them. A test sets replies first through
// `On`, `Profile` or `Answer`, then calls the adapter, then reads the recorded calls. Replies stay
// in force until replaced, while `Make` clears the recorded calls, so counts start at the latest
// `Make`.
const std::string kHash = "0123456789abcdfghijklmnpqrsvwxyz";

// A search service answering every query with the status and hits the test sets.
class FakeService {
 public:
  // The port is bound before the thread starts, so `Endpoint()` is valid as soon as construction
  // ends. `port_` is not written again, which is why reading it needs no lock.
  FakeService() {
    server_.Post(R"(/backend/([^/]+)/_search)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test thread calls `Answer` and `QueryCount`,
      // so the log, status and hits share one mutex.
      std::lock_guard lock(mu_);
      // The query is recorded whatever status follows, so a request answered with 503 counts too.
      queries_.push_back(json::parse(req.body));
      res.status = status_;
      json hits = json::array();
      for (const std::string& attr : attrs_) {
        // The " from service" ending lets a test tell this answer from a local one: "openssl"
        // comes back described as "openssl from service".
        hits.push_back({{"_source", {{"package_attr_name", attr}, {"package_description", attr + " from service"}}}});
      }
      // The hits are sent even with an error status, so a caller that ignored the status would
      // find usable packages here.
      res.set_content(json{{"hits", {{"hits", hits}}}}.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the listening starts would be missed.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // `stop` makes the listening call return and only then can `join` finish. Destroying a thread
  // that is still joinable would end the process.
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backend"; }
  // Replaces the answer for later requests but keeps the queries already recorded.
  void Answer(int status, std::vector<std::string> attrs) {
    std::lock_guard lock(mu_);
    status_ = status;
    attrs_ = std::move(attrs);
  }
  std::size_t QueryCount() const {
    std::lock_guard lock(mu_);
    return queries_.size();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  int status_ = 200;
  std::vector<std::string> attrs_;
  std::vector<json> queries_;
};

class QueriesTest : public ::testing::Test {
 protected:
  // Proxy variables could divert requests meant for the loopback server. They are removed from the
  // process environment once, before the suite's first test.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  QueriesTest() {
    auto db = storage::Open(home_.path() + "/state.db");
    EXPECT_TRUE(db);
    db_ = std::move(*db);
  }

  // The adapter gets raw pointers to the database and logger and a clock that captures the
  // fixture, so it must not outlive the test. The clock reads `now_` at each call, which lets a
  // test move time after building the adapter. Calls are cleared after `New`, so a command run
  // during construction is not counted.
  std::unique_ptr<Adapter> Make(storeapi::NixPolicy policy = {}, bool with_service = false) {
    Options options = testing::FakeOptions(fake_, home_);
    if (with_service) options.search.endpoint = service_.Endpoint();
    options.now = [this] { return now_; };
    auto adapter = New(storeapi::kScopeUser, nullptr, db_.get(), &log_.logger, std::move(policy), options);
    fake_.ClearCalls();
    return adapter;
  }

  // A store path under the test's home, with desktop entries when given.
  std::string StorePath(const std::string& name, const std::vector<std::string>& desktop_files = {}) {
    // The name follows the usual store layout, a 32-character hash, a dash, then name and version,
    // because versions are read from it: "hello-2.12.1" after the hash gives "2.12.1". The
    // directory really exists so that desktop entries can be found in it.
    const std::string path = home_.path() + "/store/" + kHash + "-" + name;
    std::filesystem::create_directories(path);
    for (const std::string& file : desktop_files) testing::WriteFile(path + "/share/applications/" + file, "");
    return path;
  }

  // Elements are keyed by name. Callers' nested braces become JSON objects because each inner list
  // is a pair starting with a string; a list of plain strings, as in `storePaths`, becomes an
  // array.
  void Profile(const json& elements) {
    fake_.On("profile-list", NixReply{.out = json{{"version", 2}, {"elements", elements}}.dump()});
  }

  // An absent list and an empty one both give an empty vector, so tests that care about the
  // difference check `has_value()` instead.
  static std::vector<std::string> Ids(const storeapi::NullableList<storeapi::SearchResult>& results) {
    std::vector<std::string> ids;
    if (results) {
      for (const auto& r : *results) ids.push_back(r.ID);
    }
    return ids;
  }

  FakeNix fake_;
  TempHome home_;
  FakeService service_;
  testing::LogLines log_;
  // Declared after `home_`, so it is destroyed first and the database closes before the home that
  // holds its file goes away.
  std::unique_ptr<storage::Database> db_;
  // Seconds; the clock stands still unless a test advances it.
  std::int64_t now_ = 1'700'000'000;
};

// The keys carry the full attribute path, while result ids drop the "legacyPackages.x86_64-linux."
// prefix. By default a search yields "hello" and "nameless": the entry under `perlPackages` is
// hidden as a library, and an empty `pname` is replaced by the attribute name.
const std::string kLocalSearch = R"({
  "legacyPackages.x86_64-linux.hello": {"pname": "hello", "version": "2.12.1", "description": "Says hello"},
  "legacyPackages.x86_64-linux.perlPackages.Foo": {"pname": "perl-Foo", "version": "1", "description": "lib"},
  "legacyPackages.x86_64-linux.nameless": {"pname": "", "version": "0.1", "description": ""}
})";

TEST_F(QueriesTest, TheServiceAnswersFirstAndDropsLibrariesUnlessAsked) {
  service_.Answer(200, {"hello", "perlPackages.Foo", "vimPlugins.fugitive", "toplevel"});
  auto results = Make({}, true)->Search({}, " Hello ");
  ASSERT_TRUE(results) << results.error().Text();
  // The two hits inside package sets are dropped and the rest keep the service's order.
  EXPECT_THAT(Ids(*results), ElementsAre("hello", "toplevel"));
  EXPECT_THAT(fake_.CallsOf("search"), IsEmpty());

  storeapi::NixPolicy dev;
  dev.ShowDeveloperPackages = true;
  auto all = Make(dev, true)->Search({}, "hello");
  ASSERT_TRUE(all);
  EXPECT_THAT(Ids(*all), ElementsAre("hello", "perlPackages.Foo", "vimPlugins.fugitive", "toplevel"));
}

TEST_F(QueriesTest, AnEmptyServiceAnswerIsNoReasonToSearchLocally) {
  service_.Answer(200, {});
  // The local reply does contain matches, so an unwanted fallback would show up in the ids as well
  // as in the call log.
  fake_.On("search", NixReply{.out = kLocalSearch});
  auto results = Make({}, true)->Search({}, "hello");
  ASSERT_TRUE(results);
  EXPECT_THAT(Ids(*results), IsEmpty());
  EXPECT_EQ(service_.QueryCount(), 1u);
  EXPECT_THAT(fake_.CallsOf("search"), IsEmpty());
}

TEST_F(QueriesTest, AFailedServiceFallsBackToTheLocalSearch) {
  service_.Answer(503, {"hello"});
  fake_.On("search", NixReply{.out = kLocalSearch});
  auto adapter = Make({}, true);
  // The query starts with a dash and contains a regex operator. It must reach the tool unchanged,
  // and after "--", so that it is not taken for an option. Unlike a details lookup, a search does
  // not escape the text.
  auto results = adapter->Search({}, "-h|ello");
  ASSERT_TRUE(results) << results.error().Text();
  EXPECT_THAT(Ids(*results), ElementsAre("hello", "nameless"));
  EXPECT_EQ((*results)->at(0).Name, "hello");
  EXPECT_EQ((*results)->at(0).Version, "2.12.1");
  EXPECT_EQ((*results)->at(0).Summary, "Says hello");
  EXPECT_EQ((*results)->at(0).Source, "nixpkgs");
  EXPECT_EQ((*results)->at(1).Name, "nameless");
  ASSERT_EQ(fake_.CallsOf("search").size(), 1u);
  EXPECT_THAT(fake_.CallsOf("search")[0].args,
              ElementsAre("--extra-experimental-features", "nix-command flakes", "search", "nixpkgs", "--json", "--",
                          "-h|ello"));
  EXPECT_TRUE(log_.Has("msg=\"nix search API failed, falling back to local\""));
}

TEST_F(QueriesTest, LocalSearchFailures) {
  auto adapter = Make();
  // Blank query: nothing runs.
  auto blank = adapter->Search({}, " \t ");
  ASSERT_TRUE(blank);
  // A blank query succeeds with no list at all, which is distinct from a search that ran and found
  // nothing.
  EXPECT_FALSE(blank->has_value());
  EXPECT_THAT(fake_.Calls(), IsEmpty());

  // Exit status 1 with this output means no match, so the result is an empty success, not an
  // error.
  fake_.On("search", NixReply{.out = "error: no match", .exit = 1});
  auto nothing = adapter->Search({}, "x");
  ASSERT_TRUE(nothing);
  EXPECT_THAT(Ids(*nothing), IsEmpty());

  // Here the command succeeds but its output is cut short, which must surface as a parse error and
  // not as an empty result.
  fake_.On("search", NixReply{.out = "{broken"});
  auto broken = adapter->Search({}, "x");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), StartsWith("nix search parse: "));

  Options missing = testing::FakeOptions(fake_, home_);
  // The program cannot be started, so this error comes from launching it and not from its output.
  // The adapter also has to work here without a database or logger.
  missing.program = home_.path() + "/no-nix";
  auto gone = New(storeapi::kScopeUser, nullptr, nullptr, nullptr, {}, missing)->Search({}, "x");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(), StartsWith("nix search: "));
}

TEST_F(QueriesTest, LocalResultsAreEnrichedFromTheCacheAndOneEvaluation) {
  fake_.On("search", NixReply{.out = kLocalSearch});
  fake_.On("flake-metadata",
           NixReply{.out = R"({"locked": {"type": "github", "owner": "NixOS", "repo": "nixpkgs", "rev": "abc"}})"});
  fake_.On("eval", NixReply{.out = R"({"nameless": {"description": "Evaluated", "longDescription": "Long",
                                       "homepage": "https://n.example", "license": "MIT", "maintainers": ["Ann"]}})"});
  auto adapter = Make();
  auto meta = newMetaStore(*db_);
  nixMeta cached;
  cached.Homepage = "https://hello.example";
  // Cache rows are keyed by locked flake reference and attribute. The metadata reply above yields
  // "github:NixOS/nixpkgs/abc" from type, owner, repo and rev, so this row matches and only
  // "nameless" is left to evaluate.
  ASSERT_TRUE((*meta)->PutBatch({}, "github:NixOS/nixpkgs/abc", {{"hello", cached}}));

  auto results = adapter->Search({}, "hello");
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->value().size(), 2u);
  // The local search reply has no homepage, so this value can only have come from the cached row.
  EXPECT_EQ((*results)->at(0).Homepage, "https://hello.example");
  // The evaluated short description becomes the summary and `longDescription` the description; the
  // first maintainer shows up as the developer.
  EXPECT_EQ((*results)->at(1).Summary, "Evaluated");
  EXPECT_EQ((*results)->at(1).Description, "Long");
  EXPECT_EQ((*results)->at(1).License, "MIT");
  ASSERT_TRUE((*results)->at(1).AppStream.has_value());
  EXPECT_EQ((*results)->at(1).AppStream->Developer, "Ann");

  ASSERT_EQ(fake_.CallsOf("flake-metadata").size(), 1u);
  EXPECT_THAT(fake_.CallsOf("flake-metadata")[0].args,
              ElementsAre("--extra-experimental-features", "nix-command flakes", "flake", "metadata", "--json", "--",
                          "flake:nixpkgs"));
  const auto evals = fake_.CallsOf("eval");
  ASSERT_EQ(evals.size(), 1u);
  // Only the cache miss is asked for, and the flake is pinned to the locked revision so the
  // results belong to the key they are stored under.
  EXPECT_THAT(evals[0].args.back(), HasSubstr("[ \"nameless\" ]"));
  EXPECT_THAT(evals[0].args.back(), HasSubstr("builtins.getFlake \"github:NixOS/nixpkgs/abc\""));
  // The evaluated entry is cached: a second search evaluates nothing.
  ASSERT_TRUE(adapter->Search({}, "hello"));
  EXPECT_EQ(fake_.CallsOf("eval").size(), 1u);
}

TEST_F(QueriesTest, DetailsComeFromTheCacheThenTheServiceAndOverlayTheInstalledOutput) {
  service_.Answer(200, {"openssl"});
  Profile({{"openssl", {{"attrPath", "legacyPackages.x86_64-linux.openssl.dev"},
                        {"storePaths", {"/nix/store/" + kHash + "-openssl-3.0.9-dev"}}}}});
  auto adapter = Make({}, true);

  // The id carries an output suffix that the service does not use: it knows "openssl", while the
  // profile supplies the "dev" output and its version. From "openssl-3.0.9-dev", removing the name
  // leaves "3.0.9-dev".
  auto first = adapter->GetDetails({}, "openssl.dev");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ID, "openssl.dev");
  EXPECT_EQ((*first)->Name, "openssl (dev)");
  EXPECT_EQ((*first)->Version, "3.0.9-dev");
  EXPECT_EQ((*first)->Summary, "openssl from service");
  EXPECT_EQ(service_.QueryCount(), 1u);

  // Within 6 hours the cache answers; the overlay still reads the profile.
  now_ += 6 * 3600;
  auto second = adapter->GetDetails({}, "openssl.dev");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->Summary, "openssl from service");
  EXPECT_EQ(service_.QueryCount(), 1u);
  // The limit is inclusive: at 21,600 seconds the entry was still used, and one second later the
  // service is asked again.
  now_ += 1;
  ASSERT_TRUE(adapter->GetDetails({}, "openssl"));
  EXPECT_EQ(service_.QueryCount(), 2u);
}

TEST_F(QueriesTest, LocalDetailsMatchTheIdLiterally) {
  fake_.On("search", NixReply{.out = R"({"legacyPackages.x86_64-linux.a|.*": {"pname": "", "version": "1",
                                         "description": "odd"}})"});
  auto adapter = Make();
  // Unescaped, this id would be an alternation whose second half matches any package. The expected
  // pattern escapes "|", "." and "*" and anchors both ends.
  auto found = adapter->GetDetails({}, "a|.*");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->ID, "a|.*");
  EXPECT_EQ((*found)->Description, "odd");
  EXPECT_THAT(fake_.CallsOf("search").back().args,
              ElementsAre("--extra-experimental-features", "nix-command flakes", "search", "nixpkgs", "--json", "--",
                          "^a\\|\\.\\*$"));

  fake_.On("search", NixReply{.out = "{}"});
  auto missing = adapter->GetDetails({}, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(port::ErrPackageNotFound));
  EXPECT_EQ(missing.error().Text(), "package not found: nothing");

  // For a details lookup, a bare exit status 1 is a failure of the tool, kept apart from the "not
  // found" that an empty object gives.
  fake_.On("search", NixReply{.exit = 1});
  auto failed = adapter->GetDetails({}, "x");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("nix search exact: exit status 1"));
}

// The tool reads the pattern as a POSIX extended expression: every id must
// give a pattern that dialect accepts and that matches the id alone, and an
// id it does not know is "package not found", not a failure of the tool.
TEST_F(QueriesTest, LocalDetailsPatternIsAValidExtendedExpressionForEveryId) {
  fake_.On("search", NixReply{.out = "{}"});
  auto adapter = Make();
  // The ids mix regex operators with plain punctuation such as "/", "-" and "~". Escaping
  // everything would not do, because POSIX leaves a backslash before an ordinary character
  // undefined.
  const std::string ids[] = {"a/b",     "a]b",  "a}b",   "x{2}", "a[b]",      "(a)|b", "a.b*c+?",
                             "^a$",     "a\\b", "a-b_c", "c++",  "a,b;c:d'e", "!@#%&=~`\"<>", ".*"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto missing = adapter->GetDetails({}, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "package not found: " + id);
    const std::string pattern = fake_.CallsOf("search").back().args.back();
    std::regex compiled;
    ASSERT_NO_THROW(compiled = std::regex(pattern, std::regex::extended)) << pattern;
    EXPECT_TRUE(std::regex_match(id, compiled)) << pattern;
    // `regex_match` already demands a full match, so these two checks catch operators left active
    // rather than absent anchors: an unescaped ".*" would also match ".*x".
    EXPECT_FALSE(std::regex_match(id + "x", compiled)) << pattern;
    EXPECT_FALSE(std::regex_match("x" + id, compiled)) << pattern;
  }
}

TEST_F(QueriesTest, InstalledListNamesElementsAndFindsTheirDesktopEntries) {
  const std::string hello = StorePath("hello-2.12.1", {"hello.desktop", "b.desktop"});
  const std::string hello_man = StorePath("hello-2.12.1-man", {"a.desktop"});
  Profile({{"hello", {{"attrPath", "legacyPackages.x86_64-linux.hello"},
                      {"originalUrl", "flake:nixpkgs"},
                      {"url", "github:NixOS/nixpkgs/abc"},
                      {"storePaths", {hello, hello_man}}}},
           {"openssl", {{"attrPath", "legacyPackages.x86_64-linux.openssl.dev"}, {"storePaths", json::array()}}},
           {"perl", {{"attrPath", "legacyPackages.x86_64-linux.perlPackages.Foo"}, {"storePaths", json::array()}}}});
  auto adapter = Make();
  auto meta = newMetaStore(*db_);
  nixMeta cached;
  cached.Description = "Says hello";
  // The key is the element's locked `url`, not its `originalUrl`.
  ASSERT_TRUE((*meta)->PutBatch({}, "github:NixOS/nixpkgs/abc", {{"hello", cached}}));

  auto installed = adapter->ListInstalled({});
  ASSERT_TRUE(installed) << installed.error().Text();
  ASSERT_TRUE(installed->has_value());
  // The "dev" output and the Perl library are hidden by the default policy; both reappear once the
  // policy changes on the same adapter.
  ASSERT_EQ((*installed)->size(), 1u);
  const storeapi::InstalledPackage& p = (*installed)->front();
  EXPECT_EQ(p.ID, "hello");
  EXPECT_EQ(p.Name, "hello");
  EXPECT_EQ(p.Version, "2.12.1");
  EXPECT_EQ(p.Scope, "user");
  EXPECT_EQ(p.Summary, "Says hello");
  // Entries from both store paths are merged and sorted, while the version comes from the first
  // path, not from "2.12.1-man".
  EXPECT_THAT(p.DesktopIDs, ElementsAre("a.desktop", "b.desktop", "hello.desktop"));

  storeapi::NixPolicy dev;
  dev.ShowDeveloperPackages = true;
  adapter->SetPolicy(dev);
  auto all = adapter->ListInstalled({});
  ASSERT_TRUE(all && all->has_value());
  EXPECT_EQ((*all)->size(), 3u);
}

TEST_F(QueriesTest, ProfileListingFailures) {
  auto adapter = Make();
  fake_.On("profile-list", NixReply{.out = "error: no profile", .exit = 1});
  auto none = adapter->ListInstalled({});
  ASSERT_TRUE(none);
  // A failing profile listing with this message counts as nothing installed: success without a
  // list.
  EXPECT_FALSE(none->has_value());

  fake_.On("profile-list", NixReply{.out = "[not json"});
  auto broken = adapter->ListInstalled({});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), StartsWith("nix profile parse: "));
  auto broken_updates = adapter->CheckUpdates({});
  ASSERT_FALSE(broken_updates);
  EXPECT_THAT(broken_updates.error().Text(), StartsWith("nix profile parse: "));
}

TEST_F(QueriesTest, UpdatesCompareEachFlakeGroupWithItsRefreshedRevision) {
  // Only "hello" is out of date: its url gives revision "old" once the query part is cut, against
  // "new". "current" already matches, "unlocked" has no revision to compare, the flake of "broken"
  // cannot be fetched, and "local" has no `originalUrl` to refresh. One failing flake must not
  // spoil the others.
  Profile({{"hello", {{"attrPath", "legacyPackages.x86_64-linux.hello"},
                      {"originalUrl", "flake:nixpkgs"},
                      {"url", "github:NixOS/nixpkgs/old?narHash=x"},
                      {"storePaths", {"/nix/store/" + kHash + "-hello-2.12.1"}}}},
           {"current", {{"attrPath", "legacyPackages.x86_64-linux.current"},
                        {"originalUrl", "flake:nixpkgs"},
                        {"url", "github:NixOS/nixpkgs/new"}}},
           {"unlocked", {{"attrPath", "legacyPackages.x86_64-linux.unlocked"}, {"originalUrl", "flake:nixpkgs"}}},
           {"broken", {{"attrPath", "packages.x86_64-linux.tool"},
                       {"originalUrl", "github:me/broken"},
                       {"url", "github:me/broken/aaa"}}},
           {"local", {{"attrPath", "x"}, {"url", "path:/x/bbb"}}}});
  // The refreshed metadata names revision "new" for nixpkgs; the other flake fails.
  fake_.On("flake-metadata", NixReply{.script = R"(for last; do :; done
case "$last" in
  flake:nixpkgs) echo '{"locked": {"type": "github", "owner": "NixOS", "repo": "nixpkgs", "rev": "new"}}'; exit 0 ;;
  *) echo "error: cannot fetch" >&2; exit 1 ;;
esac)"});
  auto updates = Make()->CheckUpdates({});
  ASSERT_TRUE(updates) << updates.error().Text();
  ASSERT_TRUE(updates->has_value());
  ASSERT_EQ((*updates)->size(), 1u);
  EXPECT_EQ((*updates)->front(), (storeapi::UpdateInfo{"hello", "hello", "nix", "user", "2.12.1", "", 0}));
  for (const auto& call : fake_.CallsOf("flake-metadata")) {
    EXPECT_THAT(call.args, ::testing::Contains("--refresh"));
  }
  // Five elements cause two metadata calls, one for each distinct `originalUrl`, so the three
  // nixpkgs elements share a single refresh.
  EXPECT_EQ(fake_.CallsOf("flake-metadata").size(), 2u);
}

TEST_F(QueriesTest, TheNewestRevisionIsTheLastSegmentOfTheLockedReference) {
  // With newest revision "R1", "same" is current and "older" is reported, its "?dir=sub" being
  // ignored. The "R9" in some replies is a decoy: if it won over the locked reference, both
  // elements would be reported.
  Profile({{"same", {{"attrPath", "same"}, {"originalUrl", "flake:x"}, {"url", "any:o/r/R1"}}},
           {"older", {{"attrPath", "older"}, {"originalUrl", "flake:x"}, {"url", "any:o/r/R0?dir=sub"}}}});
  const struct {
    const char* name;
    const char* metadata;
    std::vector<std::string> reported;
  } cases[] = {
      {"github", R"({"locked": {"type": "github", "owner": "o", "repo": "r", "rev": "R1"}, "revision": "R9"})",
       {"older"}},
      {"gitlab", R"({"locked": {"type": "gitlab", "owner": "o", "repo": "r", "rev": "R1"}})", {"older"}},
      {"lockedUrl", R"({"locked": {"type": "tarball", "url": "https://example.org/a/R1?narHash=x"}, "revision": "R9"})",
       {"older"}},
      // A bare revision has no "/" before it, so the group has no newest revision.
      {"bareRevision", R"({"locked": {"type": "path"}, "revision": "R1"})", {}},
      {"notJson", "{locked", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.On("flake-metadata", NixReply{.out = c.metadata});
    auto updates = Make()->CheckUpdates({});
    ASSERT_TRUE(updates) << updates.error().Text();
    std::vector<std::string> reported;
    // An absent list is treated as empty, so the cases without a newest revision need only show no
    // error and no ids.
    for (const auto& update : updates->value_or(std::vector<storeapi::UpdateInfo>{})) {
      reported.push_back(update.PackageID);
    }
    EXPECT_EQ(reported, c.reported);
  }
}

TEST_F(QueriesTest, InfoReadsTheVersion) {
  fake_.On("version", NixReply{.out = "nix (Nix) 2.18.1\n"});
  // The version is the last word of the output, without the newline.
  storeapi::BackendInfo info = Make()->Info({});
  EXPECT_EQ(info, (storeapi::BackendInfo{"nix", true, "2.18.1", "user", false}));
  EXPECT_THAT(fake_.CallsOf("version")[0].args, ElementsAre("--version"));

  Options missing = testing::FakeOptions(fake_, home_);
  missing.program = home_.path() + "/no-nix";
  // A missing program is not an error for `Info`: it reports unavailable with an empty version,
  // and the scope still follows the constructor argument.
  EXPECT_EQ(New(storeapi::kScopeSystem, nullptr, nullptr, nullptr, {}, missing)->Info({}),
            (storeapi::BackendInfo{"nix", false, "", "system", false}));
}

}  // namespace
}  // namespace nix
