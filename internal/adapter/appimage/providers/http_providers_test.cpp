// The HTTP providers against a loopback server that records every request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "internal/adapter/appimage/providers/gitea.h"
#include "internal/adapter/appimage/providers/github.h"
#include "internal/adapter/appimage/providers/gitlab.h"
#include "internal/adapter/appimage/providers/http.h"
#include "internal/adapter/appimage/providers/static_file.h"
#include "internal/adapter/appimage/providers/zsync.h"
#include "internal/platform/http_client.h"
#include "testing/counted_allocations.h"
#include "testing/patience.h"
#include "testing/repeated_text.h"

namespace providers {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The client under test takes its proxy from the environment, so a variable left set could send
// the loopback requests elsewhere. Environment names are case-sensitive, hence both spellings.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Filled by position throughout the tests, so the order of the fields matters: {302, "", address}
// is a redirect and {200, "abc", "", true} a chunked answer.
struct Answer {
  int status = 200;
  std::string body{};
  std::string location{};  // a redirect when set
  bool chunked = false;    // no stated length
};

// One request as the server received it, copied so that it outlives the connection.
struct Seen {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};

  // A missing header and an empty one both give ""; a test that must tell them apart asks Has.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.contains(name); }
};

// A loopback HTTP server answering each request target from a table.
class RecordingServer {
 public:
  RecordingServer() {
    // httplib hands HEAD requests to the GET handlers too, so this one pattern also records the
    // length queries.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    // The port is bound before the thread starts, so Host() and Base() are already right when the
    // constructor returns. The system picks a free port, which lets two servers run in one test.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    // Stopping makes listen_after_bind return; without it the join would block. The join comes
    // before the members are destroyed, as the thread uses them.
    server_.stop();
    thread_.join();
  }

  // Replaces what the target answered before, so a loop can reuse one address for case after case.
  // The type is written "struct Answer" because this method's name hides it inside the class.
  void Answer(const std::string& target, struct Answer answer) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(answer);
  }
  // Returns a copy made under the lock, since the server's threads may append while a test looks
  // through the list.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Base() const { return "http://" + Host(); }
  int port() const { return port_; }

 private:
  // Runs on the server's threads. A target without an entry in the table gets the 404 set up here,
  // which some tests use as their failing case.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    struct Answer answer {
      404, "no route"
    };
    {
      // Held just while the shared tables are used; the answer is copied out, so the response is
      // built without the lock.
      std::lock_guard lock(mu_);
      Seen seen{req.method, req.target, {}};
      // A header sent twice leaves its last value, as the map holds one value for a name.
      for (const auto& [name, value] : req.headers) seen.headers[name] = value;
      seen_.push_back(std::move(seen));
      // The lookup uses the target as sent, before percent-decoding. That is how a test can demand
      // "group%2Fsub%2Fapp" and would not be satisfied by plain slashes.
      if (auto it = answers_.find(req.target); it != answers_.end()) answer = it->second;
    }
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    if (answer.chunked) {
      // A content provider without a length makes httplib send the body in chunks, with no
      // Content-Length. The body is captured by value because the provider runs after this
      // function has returned and its local answer is gone.
      res.set_chunked_content_provider("application/octet-stream",
                                       [body = answer.body](size_t, httplib::DataSink& sink) {
                                         sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    } else {
      res.set_content(answer.body, "application/json");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards answers_ and seen_, which the test's thread and the server's threads both use.
  std::mutex mu_;
  std::map<std::string, struct Answer> answers_;
  std::vector<Seen> seen_;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own server, an
// empty answer table and no recorded requests. Indexes such as Requests().at(0) rely on this.
class HttpProvidersTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite: the HTTP library's global set-up must be done
  // before a client is used.
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::InitHttp());
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }
  // Cleared before the test so that a token in the developer's own environment is not sent, and
  // after it so that the test which sets one does not affect the next.
  void SetUp() override { ::unsetenv("GITHUB_TOKEN"); }
  void TearDown() override { ::unsetenv("GITHUB_TOKEN"); }

  Options TestOptions() const {
    Options options;
    // This option holds a whole base address with its scheme, while the two forge hosts below are
    // bare "host:port" and get theirs from forge_scheme. It must be http, as the test server
    // speaks no TLS.
    options.github_api = server_.Base();
    options.gitlab_host = server_.Host();
    options.codeberg_host = server_.Host();
    options.forge_scheme = "http";
    options.http_timeout = testing_support::kPatience;
    return options;
  }

  // A GitHub or Gitea release object with assets given as name and size.
  std::string Release(const std::string& tag, const std::vector<std::pair<std::string, int>>& assets,
                      const std::string& flags = R"("draft":false,"prerelease":false)") const {
    // The JSON is pasted together without escaping, so tags and names must hold no quotes or
    // backslashes.
    std::string text = R"({"tag_name":")" + tag + R"(","name":"Release )" + tag + R"(",)" + flags + R"(,"assets":[)";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const auto& [name, size] = assets[i];
      if (i > 0) text += ",";
      // The address and digest are made from the asset's own name: "A.AppImage" under tag "1" gets
      // ".../dl/1/A.AppImage" and "sha256:A.AppImage-digest". A test can thus tell from the result
      // which asset each field came from.
      text += R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"browser_download_url":")" +
              server_.Base() + "/dl/" + tag + "/" + name + R"(","digest":"sha256:)" + name + R"(-digest"})";
    }
    return text + "]}";
  }

  RecordingServer server_;
};

// --- GitHub ----------------------------------------------------------------

TEST_F(HttpProvidersTest, GitHubEmbeddedLatestPairsZsyncWithItsDownload) {
  // The file for the other architecture comes first and the control file before its download, so
  // taking the first asset, or the one the pattern matches, would give a wrong download.
  server_.Answer("/repos/owner/app/releases/latest", {200, Release("v1.2", {{"App-1.2-aarch64.AppImage", 90},
                                                                            {"App-1.2-x86_64.AppImage.zsync", 5},
                                                                            {"App-1.2-x86_64.AppImage", 100}})});
  Config config;
  // The fields between the bars are kind, owner, repository, tag and file pattern. The pattern
  // matches just the ".zsync" asset; the download is found from it by dropping that ending.
  config.Embedded = "gh-releases-zsync|owner|app|latest|App-*x86_64.AppImage.zsync";
  auto info = GitHub(TestOptions()).Resolve({}, config);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server_.Base() + "/dl/v1.2/App-1.2-x86_64.AppImage");
  EXPECT_EQ(info->ZsyncURL, server_.Base() + "/dl/v1.2/App-1.2-x86_64.AppImage.zsync");
  EXPECT_EQ(info->SHA256, "App-1.2-x86_64.AppImage-digest");
  // 100 is the size of the download; 5 would mean that the control file's entry had been used.
  EXPECT_EQ(info->Size, 100);
  EXPECT_EQ(info->Version, "1.2");

  const auto requests = server_.Requests();
  // One request is enough: the release states the size, so no HEAD follows.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].Header("User-Agent"), "quillmoor-store/0.1");
  EXPECT_FALSE(requests[0].Has("Authorization"));
}

TEST_F(HttpProvidersTest, GitHubPairing) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, int>> assets;
    const char* download;  // asset names
    const char* zsync;
  };
  const Case cases[] = {
      {"plain_finds_its_zsync", {{"A.AppImage.zsync", 1}, {"A.AppImage", 2}}, "A.AppImage", "A.AppImage.zsync"},
      {"plain_without_zsync", {{"A.AppImage", 2}}, "A.AppImage", ""},
      {"lone_zsync_is_its_own_download", {{"A.AppImage.zsync", 1}}, "A.AppImage.zsync", "A.AppImage.zsync"},
  };
  for (const Case& c : cases) {
    server_.Answer("/repos/o/a/releases/latest", {200, Release("1", c.assets)});
    Config config;
    config.Repo = "o/a";
    // The pattern is the exact name of the first asset, which fixes where the pairing starts. In
    // the first case it starts at the control file and must still end at the plain file as the
    // download.
    config.AssetPattern = c.assets[0].first;
    auto info = GitHub(TestOptions()).Resolve({}, config);
    ASSERT_TRUE(info) << c.label << ": " << info.error().Text();
    EXPECT_EQ(info->DownloadURL, server_.Base() + "/dl/1/" + c.download) << c.label;
    // An empty expected name means that no control file may be reported, so the comparison is with
    // "" and not with the bare directory address.
    EXPECT_EQ(info->ZsyncURL, *c.zsync ? server_.Base() + "/dl/1/" + c.zsync : "") << c.label;
  }
}

TEST_F(HttpProvidersTest, GitHubDigestOnlyWithItsPrefix) {
  // "sha256:0a1b" yields "0a1b". Another algorithm, a value without a prefix and an empty one
  // leave SHA256 empty and do not fail the resolve, so the update check can fall back on the size.
  for (const auto& [digest, sha256] : std::vector<std::pair<std::string, std::string>>{
           {"sha256:0a1b", "0a1b"}, {"sha512:0a1b", ""}, {"0a1b", ""}, {"", ""}}) {
    // Written out by hand because Release() derives the digest from the asset's name.
    server_.Answer("/repos/o/a/releases/latest",
                   {200, R"({"tag_name":"v1","assets":[{"name":"A.AppImage","browser_download_url":"u",)"
                         R"("size":1,"digest":")" +
                             digest + R"("}]})"});
    auto info = GitHub(TestOptions()).Resolve({}, Config{.Repo = "o/a"});
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->SHA256, sha256) << digest;
  }
}

TEST_F(HttpProvidersTest, GitHubTagUsesTheListAndTakesThatTagOnly) {
  // "v2.0.1" stands before the wanted "v2.0" and begins with it, so a comparison by prefix would
  // take the wrong release and report size 3. The sizes differ to show which release was used.
  server_.Answer("/repos/o/a/releases",
                 {200, "[" + Release("v2.0.1", {{"A.AppImage", 3}}) + "," + Release("v2.0", {{"A.AppImage", 2}}) + "," +
                           Release("v1.0", {{"A.AppImage", 1}}) + "]"});
  Config config;
  config.Repo = "o/a";
  config.Tag = "v2.0";
  auto info = GitHub(TestOptions()).Resolve({}, config);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Version, "2.0");
  EXPECT_EQ(info->Size, 2);
  EXPECT_EQ(server_.Requests().back().target, "/repos/o/a/releases");
}

TEST_F(HttpProvidersTest, GitHubPrereleases) {
  // The flags make these a draft, a pre-release and an ordinary release, in that order, so the
  // result shows which of them were passed over.
  server_.Answer(
      "/repos/o/a/releases",
      {200, "[" + Release("v3-draft", {{"A.AppImage", 3}}, R"("draft":true,"prerelease":false)") + "," +
                Release("V2-rc", {{"notes.txt", 9}, {"A.AppImage", 2}}, R"("draft":false,"prerelease":true)") + "," +
                Release("v1", {{"A.AppImage", 1}}) + "]"});
  Config config;
  config.Repo = "o/a";
  // With pre-releases allowed and no tag, the provider reads the whole list, because GitHub's
  // "latest" address leaves out drafts and pre-releases.
  config.AllowPrereleases = true;
  auto first = GitHub(TestOptions()).Resolve({}, config);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Version, "3-draft");  // the first in the server's order, even a draft
  EXPECT_EQ(server_.Requests().back().target, "/repos/o/a/releases");

  config.AllowPrereleases = false;
  config.Tag = "V2-rc";
  auto tagged = GitHub(TestOptions()).Resolve({}, config);
  ASSERT_FALSE(tagged);  // the tagged release is a pre-release
  // The tag finds the release but its flag rules it out, and no other release takes its place: v1
  // has a fitting asset and is still not used. What remains is the error for a missing asset.
  EXPECT_EQ(tagged.error().Text(), R"(github: no asset matching "" in o/a)");

  // The same tag resolves once the flag allows it, so the failure above came from the flag and not
  // from the tag.
  config.AllowPrereleases = true;
  auto allowed = GitHub(TestOptions()).Resolve({}, config);
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(allowed->Version, "V2-rc");  // a capital V stays
}

TEST_F(HttpProvidersTest, GitHubFailures) {
  struct Case {
    const char* label;
    struct Answer answer;
    std::string error;
  };
  // The not-found error must name the address that was asked; it holds no credentials, so it is
  // expected unchanged.
  const std::string url = server_.Base() + "/repos/o/a/releases/latest";
  // The two 403 rows differ just in their bodies, which is what separates a rate limit from a
  // plain refusal. The two 200 rows with bad content must fail in the parser, and the last one
  // parses but offers no AppImage.
  const Case cases[] = {
      {"not_found", {404, "{}"}, "github: not found (" + url + ")"},
      {"rate_limited",
       {403, R"({"message":"API rate limit exceeded for 1.2.3.4"})"},
       "github: rate limited (set GITHUB_TOKEN to raise the cap)"},
      {"forbidden", {403, R"({"message":"Resource not accessible"})"}, "github: status 403"},
      {"server_error", {502, "bad gateway"}, "github: status 502"},
      {"not_json", {200, "<html>"}, "github release parse: invalid JSON"},
      {"wrong_type", {200, R"({"tag_name":1})"}, "github release parse: cannot read number into release.tag_name"},
      {"no_asset", {200, Release("1", {{"a.deb", 1}})}, R"(github: no asset matching "" in o/a)"},
  };
  for (const Case& c : cases) {
    server_.Answer("/repos/o/a/releases/latest", c.answer);
    auto info = GitHub(TestOptions()).Resolve({}, Config{.Repo = "o/a"});
    ASSERT_FALSE(info) << c.label;
    // Compared as a part of the text, since the parser adds its own details after the expected
    // words.
    EXPECT_THAT(info.error().Text(), HasSubstr(c.error)) << c.label;
  }
}

TEST_F(HttpProvidersTest, GitHubRefusesRepositoriesThatAreNotOwnerAndName) {
  // Pasted into the API address, these would change what is asked for: "o/a?per_page=1" would
  // begin a query, "o/a#x" a fragment, and dot segments would climb out of the repository's path.
  // "o" lacks the name.
  for (const char* repo : {"o/a/../../admin", "o/a?per_page=1", "o", "../a", "o/a#x", "o/%2e%2e", "o/a b"}) {
    auto info = GitHub(TestOptions()).Resolve({}, Config{.Repo = repo});
    ASSERT_FALSE(info) << repo;
    EXPECT_THAT(info.error().Text(), HasSubstr("(want owner/name)")) << repo;
  }
  // An embedded text of only four fields falls back to the empty repository.
  auto four = GitHub(TestOptions()).Resolve({}, Config{.Embedded = "gh-releases-zsync|o|a|latest"});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().Text(), "github: missing repo");
  // An owner field holding "/" makes three parts.
  auto steered = GitHub(TestOptions()).Resolve({}, Config{.Embedded = "gh-releases-zsync|o/x|a|latest|*"});
  ASSERT_FALSE(steered);
  // The API address in the options is this server, so an empty record proves that every repository
  // above was refused before a request was sent.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(HttpProvidersTest, GitHubTokenGoesToTheApiHostOnly) {
  RecordingServer elsewhere;
  const std::string other = "http://localhost:" + std::to_string(elsewhere.port());
  // A valid release at the new address lets the resolve succeed, which shows that the redirect was
  // followed and not merely dropped.
  elsewhere.Answer("/moved", {200, Release("1", {{"A.AppImage", 1}})});
  server_.Answer("/repos/o/a/releases/latest", {302, "", other + "/moved"});
  ::setenv("GITHUB_TOKEN", "s3cret-token", 1);

  auto info = GitHub(TestOptions()).Resolve({}, Config{.Repo = "o/a"});
  ASSERT_TRUE(info) << info.error().Text();
  // The first host must have received the token; otherwise its absence at the second would prove
  // nothing.
  EXPECT_EQ(server_.Requests().at(0).Header("Authorization"), "Bearer s3cret-token");
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_FALSE(elsewhere.Requests()[0].Has("Authorization"));

  // The body repeats the token, so the check below would fail if an error ever quoted the answer.
  // The variable is still set here, so the request carries it as well.
  server_.Answer("/repos/o/a/releases/latest", {404, "s3cret-token"});
  auto missing = GitHub(TestOptions()).Resolve({}, Config{.Repo = "o/a"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(HttpProvidersTest, GitHubRefusesAnOversizedAnswer) {
  // One byte above the cap, the smallest body that must be refused. It is all spaces, so if it
  // were read to the end the failure would be a parse error and not the one expected here.
  server_.Answer("/repos/o/a/releases/latest", {200, std::string(kMaxBodyBytes + 1, ' ')});
  auto info = GitHub(TestOptions()).Resolve({}, Config{.Repo = "o/a"});
  ASSERT_FALSE(info);
  // Asks for the error's identity, which must survive the context that Send wraps around it.
  EXPECT_TRUE(info.error().Is(platform::ErrBodyTooLarge)) << info.error().Text();
}

using testing_support::RepeatedText;

// Whatever its shape, an answer costs the resolve less than eight times its
// size: the body, the parser's buffers, and one release with its assets.
// Last run (optimized): an answer of bytes that are not UTF-8 2.0 times (the
// body's own buffer), where reading it with replacements took 18 to 25.
TEST_F(HttpProvidersTest, ReadingAReleaseAnswerCostsLessThanEightTimesItsSize) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a minute under the sanitizer; the figures are the same without it";
#endif
  // 6291456 bytes against a cap of 8388608. A body above the cap would be refused before the
  // parser saw it, and the test would measure nothing.
  constexpr std::size_t kBytes = 6 * 1024 * 1024;  // under the cap
  const std::string one = R"({"tag_name":"v1","assets":[)";
  const std::string named = R"({"name":"a.AppImage"})";
  struct Case {
    const char* shape;
    const char* tag;  // "v2" reads the list
    std::string answer;
    bool picked;
  };
  // "picked" says whether the resolve should succeed. The "v2" rows hold no such tag, so the
  // reader must go through the entire list and finds nothing; assets without a name cannot be
  // chosen either.
  const Case cases[] = {
      {"one release of many empty assets", "", RepeatedText(kBytes, one, "{}", "]}"), false},
      {"a list of many empty releases", "v2", RepeatedText(kBytes, "[", "{}", "]"), false},
      {"one release of many small assets", "", RepeatedText(kBytes, one, named, "]}"), true},
      {"many small releases", "v2", RepeatedText(kBytes, "[", one + named + "]}", "]"), false},
      {"many long asset names", "", RepeatedText(kBytes, one, R"({"name":")" + std::string(200, 'n') + R"(.AppImage"})",
                                             "]}"),
       true},
      {"a long release text", "", R"({"tag_name":"v1","body":")" + std::string(kBytes, 'b') + R"(","assets":[)" +
                                      named + "]}",
       true},
      // Refused at the first byte that is not UTF-8, whatever follows.
      {"an asset name of bytes that are not UTF-8", "",
       R"({"tag_name":"v1","assets":[{"name":")" + std::string(kBytes, '\xff') + R"("}]})", false},
      {"a release text of bytes that are not UTF-8", "",
       R"({"tag_name":"v1","body":")" + std::string(kBytes, '\xff') + R"(","assets":[)" + named + "]}", false},
  };
  for (const Case& c : cases) {
    server_.Answer(*c.tag ? "/repos/o/a/releases" : "/repos/o/a/releases/latest", {200, c.answer});
    const GitHub github(TestOptions());
    // Created after the answer is stored and the provider built, so that their allocations come
    // before the counting.
    testing_support::CountedAllocations counted;
    auto info = github.Resolve({}, Config{.Repo = "o/a", .Tag = c.tag});
    const double times = static_cast<double>(counted.Peak()) / static_cast<double>(c.answer.size());
    // The outcome is checked along with the cost, because a reader that gave up early would be
    // cheap too.
    EXPECT_EQ(info.has_value(), c.picked) << c.shape << ": " << (info ? "" : info.error().Text());
    std::printf("%s: a peak of %.2f times the answer\n", c.shape, times);
    // For the 6 MiB answers this allows a peak of just under 48 MiB.
    EXPECT_LT(times, 8) << c.shape;
  }
}

TEST_F(HttpProvidersTest, GitHubUpdateTest) {
  server_.Answer("/repos/o/a/releases/latest", {200, Release("1", {{"A.AppImage", 100}})});
  struct Case {
    const char* label;
    Current current;
    bool update;
  };
  // The release's asset has size 100 and digest "A.AppImage-digest". A known digest decides alone,
  // so size 5 with the same digest is no update and size 100 with another digest is one. Without a
  // digest the sizes are compared, and with neither known no update is reported.
  const Case cases[] = {
      {"same_digest_other_size", {.Size = 5, .SHA256 = "A.AppImage-digest"}, false},
      {"other_digest_same_size", {.Size = 100, .SHA256 = "other"}, true},
      {"no_digest_other_size", {.Size = 5}, true},
      {"no_digest_same_size", {.Size = 100}, false},
      {"nothing_known", {}, false},
  };
  for (const Case& c : cases) {
    auto update = GitHub(TestOptions()).IsUpdateAvailable({}, Config{.Repo = "o/a"}, c.current);
    ASSERT_TRUE(update) << c.label << ": " << update.error().Text();
    EXPECT_EQ(*update, c.update) << c.label;
  }
  server_.Answer("/repos/o/a/releases/latest", {404, ""});
  // This tests whether the result holds a value, not the bool inside it: a failed request must be
  // an error and must not pass for "no update".
  EXPECT_FALSE(GitHub(TestOptions()).IsUpdateAvailable({}, Config{.Repo = "o/a"}, {}));
}

TEST_F(HttpProvidersTest, RequestsThatGetNoAnswerNameTheStepThatFailed) {
  Options refused = TestOptions();
  // Nothing is expected to listen on port 1, so the connection is refused. The addresses below
  // lack their closing bracket, so no request can be made from them.
  refused.github_api = "http://127.0.0.1:1";
  refused.codeberg_host = "127.0.0.1:1";
  Options unbuildable = TestOptions();
  unbuildable.github_api = "http://[::1";
  unbuildable.codeberg_host = "[::1";
  const Config config{.Repo = "o/a"};
  struct Case {
    const char* label;
    base::Result<UpdateInfo> result;
    const char* prefix;
  };
  // The requests run while this table is built; the loop just checks their results. GitHub and the
  // forges use different prefixes for the same two failures.
  const Case cases[] = {
      {"github_refused", GitHub(refused).Resolve({}, config), "github api: "},
      {"github_unbuildable", GitHub(unbuildable).Resolve({}, config), "github request: "},
      {"forge_refused", Codeberg(refused).Resolve({}, config), "http get: "},
      {"forge_unbuildable", Codeberg(unbuildable).Resolve({}, config), "request: "},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.label;
    EXPECT_THAT(c.result.error().Text(), ::testing::StartsWith(c.prefix)) << c.label;
  }
  // Rows 1 and 3 are the unbuildable ones, so these indexes must follow any change to the table's
  // order. The error's kind has to remain visible under the added prefix.
  EXPECT_TRUE(cases[1].result.error().Is(platform::ErrInvalidRequest));
  EXPECT_TRUE(cases[3].result.error().Is(platform::ErrInvalidRequest));
}

// --- GitLab ----------------------------------------------------------------

std::string GitLabRelease(const std::string& tag, const std::string& links) {
  // `links` is pasted in as raw JSON, so it must be a comma-separated list of objects, or empty
  // for a release without links.
  return R"({"tag_name":")" + tag + R"(","name":"R )" + tag + R"(","assets":{"links":[)" + links + "]}}";
}

TEST_F(HttpProvidersTest, GitLabEncodesTheProjectAndTakesTheFirstRelease) {
  const std::string links = R"({"name":"App-arm64.AppImage","url":"u1","direct_asset_url":"d1"},)"
                            R"({"name":"App-x86_64.AppImage","url":"u2","direct_asset_url":""})";
  // GitLab takes the project path as one segment, so its slashes must arrive as %2F. The request
  // matches this entry only if "/group/sub/app/" has lost its outer slashes and had the inner ones
  // encoded.
  server_.Answer("/api/v4/projects/group%2Fsub%2Fapp/releases",
                 {200, "[" + GitLabRelease("v2", links) + "," + GitLabRelease("v1", links) + "]"});
  auto info = GitLab(TestOptions()).Resolve({}, Config{.Repo = "/group/sub/app/"});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, "u2");  // "url" stands in for an empty direct address
  EXPECT_EQ(info->Version, "2");
  // The list states no sizes, and Resolve leaves the size at 0 without asking the download for it.
  EXPECT_EQ(info->Size, 0);

  // Both releases carry the same links, so the version shows that the tag was used, and "d1" shows
  // that the pattern was used and that the direct address goes before "u1".
  auto tagged =
      GitLab(TestOptions()).Resolve({}, Config{.Repo = "group/sub/app", .AssetPattern = "*arm64*", .Tag = "v1"});
  ASSERT_TRUE(tagged) << tagged.error().Text();
  EXPECT_EQ(tagged->DownloadURL, "d1");
  EXPECT_EQ(tagged->Version, "1");

  struct Case {
    Config config;
    const char* error;
  };
  // The first three fail for want of a release, an asset or a repository. "other" has no entry in
  // the server's table and so gets its 404.
  for (const Case& c :
       {Case{{.Repo = "group/sub/app", .Tag = "v9"}, "gitlab: no releases"},
        Case{{.Repo = "group/sub/app", .AssetPattern = "*.deb"}, R"(gitlab: no asset matching "*.deb")"},
        Case{{}, "gitlab: missing repo (owner/repo or group/subgroup/repo)"},
        Case{{.Repo = "other"}, "http 404 for "}}) {
    auto failed = GitLab(TestOptions()).Resolve({}, c.config);
    ASSERT_FALSE(failed) << c.error;
    EXPECT_THAT(failed.error().Text(), HasSubstr(c.error));
  }
}

TEST_F(HttpProvidersTest, GitLabAsksTheDownloadForItsLengthWithoutUserAgent) {
  const std::string download = server_.Base() + "/files/App.AppImage";
  server_.Answer(
      "/api/v4/projects/g%2Fa/releases",
      {200, "[" + GitLabRelease("v1", R"({"name":"App.AppImage","direct_asset_url":")" + download + R"("})") + "]"});
  // The body is never fetched by these calls; its 1234 bytes give the length stated in the answer
  // to HEAD.
  server_.Answer("/files/App.AppImage", {200, std::string(1234, 'x')});
  GitLab gitlab(TestOptions());
  const Config config{.Repo = "g/a"};
  // 1000 differs from 1234, so there is an update; equal sizes mean none, and so does an unknown
  // current size, as there is nothing to compare.
  EXPECT_EQ(gitlab.IsUpdateAvailable({}, config, Current{.Size = 1000}).value(), true);
  EXPECT_EQ(gitlab.IsUpdateAvailable({}, config, Current{.Size = 1234}).value(), false);
  EXPECT_EQ(gitlab.IsUpdateAvailable({}, config, Current{}).value(), false);

  const auto requests = server_.Requests();
  // The first check asks for the release list and then for the download's length, so request 0 is
  // the list and request 1 the HEAD.
  const Seen& head = requests.at(1);
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.target, "/files/App.AppImage");
  EXPECT_FALSE(head.Has("User-Agent"));
  EXPECT_EQ(requests.at(0).Header("User-Agent"), "quillmoor-store/0.1");

  // The error page has a length too. Comparing it with 1000 would report an update that does not
  // exist, so the status must turn the check into an error.
  server_.Answer("/files/App.AppImage", {404, "gone"});
  auto gone = gitlab.IsUpdateAvailable({}, config, Current{.Size = 1000});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(), HasSubstr("http 404 for " + download));
}

// Whatever its shape, a GitLab answer costs the resolve less than eight times
// its size: the body, the parser's buffers, and one release with its links.
// Last run (optimized, 8 MiB): 1.5 to 3.6 times the answer in 0.2 to 0.3 s,
// where the document tree took 19 to 106 times at 2 MiB, and 1 s.
TEST_F(HttpProvidersTest, ReadingAGitLabAnswerCostsLessThanEightTimesItsSize) {
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  const std::string one = R"([{"tag_name":"v1","assets":{"links":[)";
  const std::string link = R"({"name":"a.AppImage","url":"u"})";
  const std::string release = R"({"tag_name":"v1","assets":{"links":[)" + link + "]}}";
  std::string many_members = "[{";
  // Builds {"k0":1,"k1":1,... with a new name for every member, so a reader that stored the names
  // would show it in the peak. The comma after the last member is then overwritten by the closing
  // brace.
  for (int i = 0; many_members.size() < kBytes; ++i) many_members += "\"k" + std::to_string(i) + "\":1,";
  many_members.back() = '}';
  many_members += ']';
  struct Case {
    const char* shape;
    const char* tag;
    std::string answer;
    bool picked;
  };
  // In the row for "v2" the wanted release comes last, so all those before it must be read and let
  // go. The last three rows put their bulk into members that the provider does not use.
  const Case cases[] = {
      {"a list of many empty releases", "", RepeatedText(kBytes, "[", "{}", "]"), false},
      {"one release of many empty links", "", RepeatedText(kBytes, one, "{}", "]}}]"), false},
      {"one release of many named links", "", RepeatedText(kBytes, one, link, "]}}]"), true},
      {"many releases before the one of the tag", "v2",
       RepeatedText(kBytes, "[", release, R"(,{"tag_name":"v2","assets":{"links":[)" + link + "]}}]"), true},
      {"many numbers", "", RepeatedText(kBytes, R"([{"tag_name":"v1","x":[)", "1", "]}]"), false},
      {"many members", "", many_members, false},
      {"deep lists", "", "[{\"x\":" + std::string(kBytes / 2, '[') + std::string(kBytes / 2, ']') + "}]", false},
  };
  for (const Case& c : cases) {
    server_.Answer("/api/v4/projects/g%2Fa/releases", {200, c.answer});
    const GitLab gitlab(TestOptions());
    testing_support::CountedAllocations counted;
    const auto started = std::chrono::steady_clock::now();
    auto info = gitlab.Resolve({}, Config{.Repo = "g/a", .Tag = c.tag});
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    const double times = static_cast<double>(counted.Peak()) / static_cast<double>(c.answer.size());
    EXPECT_EQ(info.has_value(), c.picked) << c.shape << ": " << (info ? "" : info.error().Text());
    // The time is printed but not checked, since it depends on the machine; the memory peak is
    // what the test holds to a limit.
    std::printf("%s: a peak of %.2f times the answer, %.0f ms\n", c.shape, times, took.count());
    EXPECT_LT(times, 8) << c.shape;
  }
}

// --- Codeberg and Forgejo --------------------------------------------------

TEST_F(HttpProvidersTest, CodebergDefaultsToItsPublicHost) {
  // The configuration below names no host, so the request reaches this server through
  // codeberg_host in the options. The aarch64 file comes first and must be passed over although no
  // pattern is given.
  server_.Answer("/api/v1/repos/owner/app/releases/latest",
                 {200, Release("v4.1", {{"App-aarch64.AppImage", 7}, {"App-x86_64.AppImage", 8}})});
  auto info = Codeberg(TestOptions()).Resolve({}, Config{.Repo = "/owner/app/"});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server_.Base() + "/dl/v4.1/App-x86_64.AppImage");
  EXPECT_EQ(info->Size, 8);
  EXPECT_EQ(info->Version, "4.1");
  EXPECT_EQ(info->ZsyncURL, "");
  // The answer does contain a digest for the asset, but this provider does not report it, so its
  // update check rests on the size: 7 against 8 is an update, 8 against 8 is not.
  EXPECT_EQ(info->SHA256, "");
  EXPECT_EQ(server_.Requests().at(0).Header("User-Agent"), "quillmoor-store/0.1");

  EXPECT_EQ(Codeberg(TestOptions()).IsUpdateAvailable({}, Config{.Repo = "owner/app"}, {.Size = 7}).value(), true);
  EXPECT_EQ(Codeberg(TestOptions()).IsUpdateAvailable({}, Config{.Repo = "owner/app"}, {.Size = 8}).value(), false);
}

TEST_F(HttpProvidersTest, ForgejoNeedsItsHost) {
  server_.Answer("/api/v1/repos/owner/app/releases",
                 {200, "[" + Release("v2", {{"App.AppImage", 2}}, R"("draft":true,"prerelease":false)") + "," +
                           Release("v1", {{"App.AppImage", 1}}) + "]"});
  // "latest" together with allowed pre-releases reads the list and not the "/latest" address. It
  // names no particular tag, so the first release counts, here the draft.
  auto info =
      Forgejo(TestOptions())
          .Resolve({}, Config{.Repo = "owner/app", .Host = server_.Host(), .Tag = "latest", .AllowPrereleases = true});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Version, "2");

  struct Case {
    Config config;
    const char* error;
  };
  // An empty error text marks the row that must succeed; it also shows that a real tag passes over
  // the draft at the head of the list. The other rows fail on the configuration alone.
  for (const Case& c :
       {Case{{.Repo = "owner/app"}, "forgejo: host required"}, Case{{.Host = "h"}, "missing repo (owner/repo)"},
        Case{{.Repo = "owner/app/../x", .Host = "h"}, "(want owner/name)"},
        Case{{.Repo = "owner/app", .Host = server_.Host(), .Tag = "v1", .AllowPrereleases = true}, ""}}) {
    auto result = Forgejo(TestOptions()).Resolve({}, c.config);
    if (*c.error == '\0') {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->Version, "1");
      continue;
    }
    ASSERT_FALSE(result) << c.error;
    EXPECT_THAT(result.error().Text(), HasSubstr(c.error));
  }

  // This address should give a single release object, so a list is valid JSON of the wrong shape
  // and must fail as a parse error.
  server_.Answer("/api/v1/repos/owner/app/releases/latest", {200, "[]"});
  auto parse = Forgejo(TestOptions()).Resolve({}, Config{.Repo = "owner/app", .Host = server_.Host()});
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().Text(), HasSubstr("release parse: "));
  server_.Answer("/api/v1/repos/owner/app/releases/latest", {200, Release("v1", {{"a.deb", 1}})});
  auto none = Forgejo(TestOptions()).Resolve({}, Config{.Repo = "owner/app", .Host = server_.Host()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(no asset matching "" in owner/app)");
}

// --- static and zsync ------------------------------------------------------

TEST_F(HttpProvidersTest, StaticFromEmbeddedZsyncAddress) {
  // Just the plain file has an entry. Asking for the length of the ".zsync" address would get a
  // 404, so size 300 shows that the ending was dropped before the HEAD.
  server_.Answer("/pub/App.AppImage", {200, std::string(300, 'x')});
  const Config config{.Embedded = "zsync|" + server_.Base() + "/pub/App.AppImage.zsync"};
  StaticFile provider(TestOptions());
  auto info = provider.Resolve({}, config);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server_.Base() + "/pub/App.AppImage");
  EXPECT_EQ(info->ZsyncURL, server_.Base() + "/pub/App.AppImage.zsync");
  EXPECT_EQ(info->Size, 300);
  // A bare address says nothing of a version, so the field stays empty.
  EXPECT_EQ(info->Version, "");
  EXPECT_EQ(server_.Requests().at(0).method, "HEAD");
  EXPECT_EQ(server_.Requests().at(0).Header("User-Agent"), "quillmoor-store/0.1");
  EXPECT_EQ(provider.IsUpdateAvailable({}, config, {.Size = 299}).value(), true);
  EXPECT_EQ(provider.IsUpdateAvailable({}, config, {.Size = 300}).value(), false);
}

TEST_F(HttpProvidersTest, StaticSizeWhenTheServerSaysLittle) {
  struct Case {
    const char* label;
    std::string url;
    std::int64_t size;
  };
  server_.Answer("/chunked", {200, "abc", "", /*chunked=*/true});
  server_.Answer("/error-page", {404, "a long error page"});
  // A HEAD that fails does not fail the resolve, since the download address is known without it.
  // The size is then 0, while a good answer without a stated length gives -1.
  const Case cases[] = {
      {"no_stated_length", server_.Base() + "/chunked", -1},
      {"error_status", server_.Base() + "/error-page", 0},
      {"not_http", "ftp://127.0.0.1/App.AppImage", 0},
      {"refused", "http://127.0.0.1:1/App.AppImage", 0},
  };
  for (const Case& c : cases) {
    StaticFile provider(TestOptions());
    auto info = provider.Resolve({}, Config{.URL = c.url});
    ASSERT_TRUE(info) << c.label << ": " << info.error().Text();
    EXPECT_EQ(info->DownloadURL, c.url) << c.label;
    EXPECT_EQ(info->ZsyncURL, "") << c.label;
    EXPECT_EQ(info->Size, c.size) << c.label;
    // The installed size of 10 differs from both 0 and -1, yet neither may count as a size, or
    // every such server would seem to offer an update.
    EXPECT_EQ(provider.IsUpdateAvailable({}, Config{.URL = c.url}, {.Size = 10}).value(), false) << c.label;
  }
  // The kind is there but the address after the bar is empty, which must be an error and not a
  // download from nowhere.
  auto missing = StaticFile(TestOptions()).Resolve({}, Config{.Embedded = "zsync|"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "static: missing url");
}

// Needs no server or fixture: both addresses follow from the configuration by adding ".zsync".
TEST(ZsyncTest, NamesTheControlFileAndNeverReportsAnUpdate) {
  auto info = Zsync().Resolve({}, Config{.URL = "https://example.org/App.AppImage"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->DownloadURL, "https://example.org/App.AppImage");
  EXPECT_EQ(info->ZsyncURL, "https://example.org/App.AppImage.zsync");
  // Even with a known installed size the answer is false, as this provider has no remote size to
  // compare. A missing address is still an error.
  EXPECT_EQ(Zsync().IsUpdateAvailable({}, Config{.URL = "https://x/a"}, {.Size = 1}).value(), false);
  auto missing = Zsync().IsUpdateAvailable({}, Config{}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "zsync: missing url");
}

}  // namespace
}  // namespace providers
