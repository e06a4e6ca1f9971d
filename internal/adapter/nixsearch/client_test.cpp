// The search client against a loopback HTTP server that records what it got.
#include "internal/adapter/nixsearch/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/adapter/nixsearch/documents.h"
#include "testing/counted_allocations.h"
#include "testing/patience.h"
#include "testing/repeated_text.h"

namespace nixsearch {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// A service that answers every search with the status and body set by the
// test, after an optional delay (cut short when the service goes), and keeps
// what it was sent.
class FakeService {
 public:
  FakeService() {
    server_.Post(R"(/backend/([^/]+)/_search)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      path_ = req.path;
      body_ = req.body;
      authorization_ = req.get_header_value("Authorization");
      content_type_ = req.get_header_value("Content-Type");
      stopping_cv_.wait_for(lock, delay_, [&] { return stopping_; });
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    server_.Get("/backend/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = req.get_header_value("Authorization").empty() ? 401 : status_;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the listening starts would be missed.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backend"; }
  void Answer(int status, std::string reply, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(reply);
    delay_ = delay;
  }
  json Body() const {
    std::lock_guard lock(mu_);
    return json::parse(body_);
  }
  std::string Path() const {
    std::lock_guard lock(mu_);
    return path_;
  }
  std::string Authorization() const {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::string ContentType() const {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards the fields below, which the handlers share with the test
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  int status_ = 200;
  std::string reply_ = R"({"hits": {"hits": []}})";
  std::chrono::milliseconds delay_{};
  std::string path_, body_, authorization_, content_type_;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::InitHttp());
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  Client Make(std::chrono::milliseconds timeout = testing_support::kPatience) {
    Settings settings;
    settings.endpoint = service_.Endpoint();
    settings.username = "searcher";
    settings.password = "s3cret:pw";
    return Client(settings, timeout);
  }

  FakeService service_;
};

std::string Hits(const std::vector<std::string>& attrs) {
  json hits = json::array();
  for (const std::string& attr : attrs) {
    hits.push_back({{"_source", {{"package_attr_name", attr}, {"package_pname", attr + "-name"}}}});
  }
  return json{{"hits", {{"hits", hits}}}}.dump();
}

TEST_F(ClientTest, PostsTheQueryToTheIndexWithBasicAuthentication) {
  service_.Answer(200, Hits({"hello", "hello-wayland"}));
  Client client = Make();
  client.SetChannel("nixos-24.05");
  auto results = client.Search({}, "  Hello ", 0);
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].ID, "hello");
  EXPECT_EQ((*results)[1].Name, "hello-wayland-name");

  EXPECT_EQ(service_.Path(), "/backend/latest-48-nixos-24.05/_search");
  EXPECT_EQ(service_.Authorization(), "Basic c2VhcmNoZXI6czNjcmV0OnB3");  // searcher:s3cret:pw
  EXPECT_EQ(service_.ContentType(), "application/json");
  EXPECT_EQ(service_.Body(), buildQueryBody("Hello", 50));
  EXPECT_EQ(service_.Body()["size"], 50);
}

TEST_F(ClientTest, ChannelAndSizes) {
  Client client = Make();
  EXPECT_EQ(client.Index(), "latest-48-nixos-unstable");
  client.SetChannel("");
  EXPECT_EQ(client.Index(), "latest-48-nixos-unstable");

  ASSERT_TRUE(client.Search({}, "x", 7));
  EXPECT_EQ(service_.Body()["size"], 7);
  ASSERT_TRUE(client.Search({}, "x", -3));
  EXPECT_EQ(service_.Body()["size"], 50);
}

TEST_F(ClientTest, GetByAttrAsksForThirtyAndTakesTheExactHit) {
  service_.Answer(200, Hits({"firefox-bin", "firefox", "firefox-esr"}));
  Client client = Make();
  auto found = client.GetByAttr({}, "firefox");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, "firefox");
  EXPECT_EQ(service_.Body()["size"], 30);

  auto missing = client.GetByAttr({}, "chromium");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto empty = client.GetByAttr({}, "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(ClientTest, ErrorStatusKeepsTheFirst512BytesOfTheBody) {
  // 510 ASCII bytes, then a two-byte character that straddles the limit.
  service_.Answer(503, std::string(510, 'x') + "\u00e9\u00e9" + std::string(2000, 'y'));
  auto results = Make().Search({}, "x", 0);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().Text(), "nixsearch http 503: " + std::string(510, 'x') + "\u00e9");
}

TEST_F(ClientTest, BadJSONIsADecodeError) {
  service_.Answer(200, "{not json");
  auto results = Make().Search({}, "x", 0);
  ASSERT_FALSE(results);
  EXPECT_THAT(results.error().Text(), StartsWith("nixsearch decode: "));
}

// The service answers only when the test ends.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

TEST_F(ClientTest, SlowServiceRunsIntoTheTimeLimit) {
  service_.Answer(200, Hits({"a"}), kNever);
  const auto start = std::chrono::steady_clock::now();
  auto results = Make(std::chrono::milliseconds(300)).Search({}, "x", 0);
  ASSERT_FALSE(results);
  EXPECT_THAT(results.error().Text(), StartsWith("nixsearch http: "));
  EXPECT_TRUE(results.error().Is(platform::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
}

TEST_F(ClientTest, CancellationEndsTheRequestAtOnce) {
  service_.Answer(200, Hits({"a"}), kNever);
  std::stop_source source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto results = Make().Search(source.get_token(), "x", 0);
  canceller.join();
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().Is(platform::ErrCanceled));
  EXPECT_THAT(results.error().Text(), StartsWith("nixsearch http: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
}

TEST_F(ClientTest, ErrorsNeverShowTheCredentials) {
  Settings settings;
  settings.endpoint = "http://127.0.0.1:1/backend";
  settings.username = "searcher";
  settings.password = "s3cret";
  auto results = Client(settings).Search({}, "x", 0);
  ASSERT_FALSE(results);
  EXPECT_THAT(results.error().Text(), StartsWith("nixsearch http: "));
  EXPECT_THAT(results.error().Text(), ::testing::Not(HasSubstr("s3cret")));

  settings.endpoint = "no-scheme/backend";
  auto bad = Client(settings).Search({}, "x", 0);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("nixsearch new request: "));
}

using testing_support::RepeatedText;

const std::string kHitsHead = R"({"hits":{"hits":[)";
const std::string kHitsTail = "]}}";

TEST_F(ClientTest, AReplyLargerThanARealOneOfItsSizeIsRefused) {
  service_.Answer(200,
                  RepeatedText(16 * 1024 * 1024, kHitsHead, R"({"_source":{"package_attr_name":"a"}})", kHitsTail));
  testing_support::CountedAllocations counted;
  auto results = Make().Search({}, "x", 0);
  const std::size_t peak = counted.Peak();
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().Is(platform::ErrBodyTooLarge));
  EXPECT_EQ(results.error().Text(), "nixsearch http: reply exceeds 14155776 bytes");  // 1 MiB and 256 KiB a hit
  EXPECT_LT(peak, 16u * 1024 * 1024) << peak;
}

TEST_F(ClientTest, NoMoreResultsThanAskedFor) {
  service_.Answer(200, Hits({"a", "b", "c", "d"}));
  auto results = Make().Search({}, "x", 3);
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ(results->back().ID, "c");
}

// Whatever its shape, a reply of 50 hits costs the search less than eight
// times its size: the body, the parser's buffers and the results kept.
TEST_F(ClientTest, ReadingAReplyCostsLessThanEightTimesItsSize) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "a minute under the sanitizer; the figures are the same without it";
#endif
  constexpr std::size_t kBytes = 12 * 1024 * 1024;  // under the cap for 50 hits
  const std::string source = R"({"_source":{"package_attr_name":"a",)";
  constexpr std::size_t kLongText = 60 * 1024;  // as long as a text of a document may be
  const std::string long_text(kLongText, 'w');
  std::string long_markup;
  while (long_markup.size() < kLongText) long_markup += "<li>a b ";
  struct Case {
    const char* shape;
    std::string reply;
    std::size_t results;
  };
  const Case cases[] = {
      {"many small hits", RepeatedText(kBytes, kHitsHead, R"({"_source":{"package_attr_name":"a"}})", kHitsTail), 50},
      {"many hits without a name", RepeatedText(kBytes, kHitsHead, R"({"_source":{}})", kHitsTail), 0},
      {"a long list beside the hits", RepeatedText(kBytes, R"({"hits":{"hits":[]},"x":[)", "{}", "]}"), 0},
      {"many licences", RepeatedText(kBytes, kHitsHead + source + R"("package_license":[)", R"({"shortName":"a"})",
                                 "]}}" + kHitsTail), 1},
      {"many empty home pages", RepeatedText(kBytes, kHitsHead + source + R"("package_homepage":[)", R"("")",
                                         "]}}" + kHitsTail), 1},
      {"many empty maintainers", RepeatedText(kBytes, kHitsHead + source + R"("package_maintainers":[)", "{}",
                                          "]}}" + kHitsTail), 1},
      {"long names", RepeatedText(kBytes, kHitsHead, R"({"_source":{"package_attr_name":")" + long_text + R"("}})",
                              kHitsTail), 50},
      {"long descriptions of markup",
       RepeatedText(kBytes, kHitsHead, source + R"("package_longDescription":")" + long_markup + R"("}})", kHitsTail),
       50},
      {"a long text unread", kHitsHead + source + R"("package_programs":")" + std::string(kBytes, 'p') + R"("}})" +
                                 kHitsTail, 1},
  };
  for (const Case& c : cases) {
    service_.Answer(200, c.reply);
    Client client = Make();
    testing_support::CountedAllocations counted;
    auto results = client.Search({}, "x", 50);
    const double times = static_cast<double>(counted.Peak()) / static_cast<double>(c.reply.size());
    ASSERT_TRUE(results) << c.shape << ": " << results.error().Text();
    EXPECT_EQ(results->size(), c.results) << c.shape;
    std::printf("%s: a peak of %.2f times the reply\n", c.shape, times);
    EXPECT_LT(times, 8) << c.shape;
  }
}

TEST_F(ClientTest, IsAvailableOnlyForA200WithCredentials) {
  EXPECT_TRUE(Make().IsAvailable({}));
  service_.Answer(500, "");
  EXPECT_FALSE(Make().IsAvailable({}));
  Settings settings;
  settings.endpoint = "http://127.0.0.1:1/backend";
  EXPECT_FALSE(Client(settings).IsAvailable({}));
}

}  // namespace
}  // namespace nixsearch
