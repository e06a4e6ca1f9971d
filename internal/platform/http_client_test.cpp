// The HTTP client against a loopback server running inside the test process.
#include "internal/platform/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "testing/patience.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing_support::kPatience;

constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// A loopback port with nothing listening on it.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

HttpRequest Get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpClientOptions WithTimeout(milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  return options;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitHttp());
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Custom", "custom value");
      res.set_content("hello world", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      const auto show = [&](const char* name) {
        return req.has_header(name) ? req.get_header_value(name) : std::string("<none>");
      };
      res.set_content("ua=" + show("User-Agent") + "\nauth=" + show("Authorization") + "\naccept=" + show("Accept") +
                          "\nx=" + show("X-Test"),
                      "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'b'), "application/octet-stream");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
      res.set_content("moved", "text/plain");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server_.Get("/to-ftp", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1:" + std::to_string(port_) + "/file");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      WaitForRelease(10 * kPatience);  // released when the test ends
      res.set_content("late", "text/plain");
    });
    // Five pieces 1.2 s apart: the head comes at once, the body trickles.
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(milliseconds(1200));
        if (offset >= 5) {
          sink.done();
          return true;
        }
        sink.write("x", 1);
        return true;
      });
    });

    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it.
    const auto until = Clock::now() + kPatience;
    while (!server_.is_running() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(server_.is_running());
  }

  void TearDown() override {
    released_.store(true);
    server_.stop();
    listener_.join();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void WaitForRelease(milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!released_.load() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  std::atomic<bool> released_{false};
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  const auto response = HttpClient().Fetch(Get(Url("/hello")), {});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello world");
  EXPECT_EQ(response->content_length, 11);
  EXPECT_EQ(response->Header("x-custom"), "custom value");
  EXPECT_EQ(response->Header("Content-Type"), "text/plain");
  EXPECT_FALSE(response->HasHeader("X-Absent"));
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotErrors) {
  const auto response = HttpClient().Fetch(Get(Url("/missing")), {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not here");
}

TEST_F(HttpClientTest, HeadGivesTheDeclaredLengthWithoutABody) {
  HttpRequest request = Get(Url("/big"));
  request.method = HttpMethod::kHead;
  const auto response = HttpClient().Fetch(request, {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_length, 10000);
  EXPECT_EQ(response->body, "");

  // A chunked answer declares no length.
  const auto chunked = HttpClient().Fetch(Get(Url("/trickle")), {});
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->content_length, -1);
  EXPECT_EQ(chunked->body, "xxxxx");
}

TEST_F(HttpClientTest, PostSendsTheBodyWithTheCallersContentType) {
  HttpRequest request = Get(Url("/echo"));
  request.method = HttpMethod::kPost;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(R"({"query":")") + std::string(5000, 'q') + "\"}";
  const auto response = HttpClient().Fetch(request, {});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "application/json|" + request.body);
}

TEST_F(HttpClientTest, UserAgentAuthenticationAndHeadersAreSentAsConfigured) {
  HttpClientOptions with_agent;
  with_agent.user_agent = "quillmoor-store/0.1";
  struct Case {
    const char* name;
    HttpClientOptions options;
    HttpRequest request;
    std::string body;
  } cases[] = {
      {"no user agent, no headers of its own", {}, Get(Url("/headers")),
       "ua=<none>\nauth=<none>\naccept=<none>\nx=<none>"},
      {"client user agent", with_agent, Get(Url("/headers")),
       "ua=quillmoor-store/0.1\nauth=<none>\naccept=<none>\nx=<none>"},
      {"request headers win over the client's user agent", with_agent,
       [&] {
         HttpRequest r = Get(Url("/headers"));
         r.headers = {{"User-Agent", "custom/1"}, {"Accept", "application/json"}, {"X-Test", "yes"}};
         return r;
       }(),
       "ua=custom/1\nauth=<none>\naccept=application/json\nx=yes"},
      {"basic authentication", {},
       [&] {
         HttpRequest r = Get(Url("/headers"));
         r.username = "qTnBre";
         r.password = "pa:ss";
         return r;
       }(),
       "ua=<none>\nauth=Basic cVRuQnJlOnBhOnNz\naccept=<none>\nx=<none>"},
      {"credentials in the address", {}, Get("http://alice:wonder@127.0.0.1:" + std::to_string(port_) + "/headers"),
       "ua=<none>\nauth=Basic YWxpY2U6d29uZGVy\naccept=<none>\nx=<none>"},
  };
  for (const Case& c : cases) {
    const auto response = HttpClient(c.options).Fetch(c.request, {});
    ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
    EXPECT_EQ(response->body, c.body) << c.name;
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinBounds) {
  const auto followed = HttpClient().Fetch(Get(Url("/redirect")), {});
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello world");
  EXPECT_EQ(followed->Header("X-Custom"), "custom value");

  HttpClientOptions few;
  few.max_redirects = 3;
  const auto looping = HttpClient(few).Fetch(Get(Url("/loop")), {});
  ASSERT_FALSE(looping);
  EXPECT_THAT(looping.error().Text(), HasSubstr("redirect"));

  HttpClientOptions none;
  none.max_redirects = 0;
  EXPECT_FALSE(HttpClient(none).Fetch(Get(Url("/redirect")), {}));
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  const auto ftp = HttpClient().Fetch(Get("ftp://127.0.0.1:" + std::to_string(port_) + "/file"), {});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), R"(unsupported protocol scheme "ftp")");

  const auto file = HttpClient().Fetch(Get("file:///etc/passwd"), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), R"(unsupported protocol scheme "file")");

  // Nor may a redirect lead elsewhere.
  const auto redirected = HttpClient().Fetch(Get(Url("/to-ftp")), {});
  ASSERT_FALSE(redirected);
  EXPECT_THAT(redirected.error().Text(), HasSubstr("ftp"));
}

TEST_F(HttpClientTest, MalformedAddressIsAnInvalidRequest) {
  const auto result = HttpClient().Fetch(Get("http://us er:hunter2@exa mple.org/"), {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrInvalidRequest));
  EXPECT_THAT(result.error().Text(), Not(HasSubstr("hunter2")));
}

TEST_F(HttpClientTest, CredentialsNeverAppearInErrors) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  HttpRequest in_address = Get("http://tok-user:s3cr3t-pass@" + closed + "/path");
  HttpRequest in_fields = Get("http://" + closed + "/path");
  in_fields.username = "tok-user";
  in_fields.password = "s3cr3t-pass";
  for (const HttpRequest& request : {in_address, in_fields}) {
    const auto result = HttpClient().Fetch(request, {});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().Text().empty());
    EXPECT_THAT(result.error().Text(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(result.error().Text(), Not(HasSubstr("tok-user")));
  }
}

TEST_F(HttpClientTest, OverallTimeOutEndsASlowExchange) {
  const auto start = Clock::now();
  const auto result = HttpClient(WithTimeout(milliseconds(300))).Fetch(Get(Url("/slow")), {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrDeadlineExceeded)) << result.error().Text();
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, kPatience);

  // A request may carry a shorter limit than its client.
  HttpRequest quick = Get(Url("/slow"));
  quick.timeout = milliseconds(200);
  const auto quick_start = Clock::now();
  EXPECT_FALSE(HttpClient(WithTimeout(5 * kPatience)).Fetch(quick, {}));
  EXPECT_LT(Clock::now() - quick_start, kPatience);
}

TEST_F(HttpClientTest, HeaderTimeOutCoversOnlyTheWaitForTheHead) {
  // Short enough to be passed by the trickling body, and ample for a
  // loopback head even on a loaded machine.
  HttpClientOptions options;
  options.header_timeout = milliseconds(5000);
  const auto start = Clock::now();
  const auto stalled = HttpClient(options).Fetch(Get(Url("/slow")), {});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(stalled.error().Text(), "timeout awaiting response headers");
  EXPECT_LT(Clock::now() - start, kPatience);

  // The head comes at once; the body takes longer than the head's limit.
  const auto trickled = HttpClient(options).Fetch(Get(Url("/trickle")), {});
  ASSERT_TRUE(trickled) << trickled.error().Text();
  EXPECT_EQ(trickled->body, "xxxxx");
}

TEST_F(HttpClientTest, CancellationEndsTheExchangeAtOnce) {
  std::stop_source stop;
  auto fetch = std::async(std::launch::async, [&] { return HttpClient().Fetch(Get(Url("/slow")), stop.get_token()); });
  std::this_thread::sleep_for(milliseconds(200));
  const auto cancelled_at = Clock::now();
  stop.request_stop();
  const auto result = fetch.get();
  EXPECT_LT(Clock::now() - cancelled_at, kPatience);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrCanceled));

  // A token stopped before the call sends nothing.
  const auto early = HttpClient().Fetch(Get(Url("/hello")), stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrCanceled));
}

TEST_F(HttpClientTest, BodyCapRefusesLargerBodies) {
  HttpClientOptions capped;
  capped.max_body_bytes = 1000;
  const auto refused = HttpClient(capped).Fetch(Get(Url("/big")), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBodyTooLarge));
  EXPECT_EQ(refused.error().Text(), "response body exceeds 1000 bytes");

  capped.max_body_bytes = 10000;
  const auto exact = HttpClient(capped).Fetch(Get(Url("/big")), {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 10000u);
}

TEST_F(HttpClientTest, StreamHandsOutTheHeadThenTheBody) {
  std::vector<std::string> events;
  std::string body;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) -> base::Result<void> {
    events.push_back("head " + std::to_string(head.status) + " " + std::to_string(head.content_length));
    return base::Ok();
  };
  handlers.on_data = [&](std::string_view data) -> base::Result<void> {
    if (events.back() != "data") events.emplace_back("data");
    body.append(data);
    return base::Ok();
  };
  const auto head = HttpClient().Stream(Get(Url("/big")), handlers, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_THAT(events, ::testing::ElementsAre("head 200 10000", "data"));
  EXPECT_EQ(body, std::string(10000, 'b'));
}

TEST_F(HttpClientTest, StreamHandlerErrorsEndTheTransfer) {
  const base::Error refused("refused by handler");
  bool data_seen = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) -> base::Result<void> {
    if (head.status != 200) return base::Fail(refused);
    return base::Ok();
  };
  handlers.on_data = [&](std::string_view) -> base::Result<void> {
    data_seen = true;
    return base::Ok();
  };
  const auto missing = HttpClient().Stream(Get(Url("/missing")), handlers, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(refused));
  EXPECT_FALSE(data_seen);

  // A write failure in the middle of the body.
  const base::Error disk_full("disk full");
  handlers.on_head = nullptr;
  handlers.on_data = [&](std::string_view) -> base::Result<void> { return base::Fail(disk_full); };
  const auto failed = HttpClient().Stream(Get(Url("/big")), handlers, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(disk_full));
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentOrNone) {
  // A proxy that refuses every connection.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ASSERT_EQ(::setenv("http_proxy", proxy.c_str(), 1), 0);
  const auto through_proxy = HttpClient().Fetch(Get(Url("/hello")), {});
  HttpClientOptions direct;
  direct.proxy = ProxyMode::kNone;
  const auto without_proxy = HttpClient(direct).Fetch(Get(Url("/hello")), {});
  ::unsetenv("http_proxy");

  EXPECT_FALSE(through_proxy);
  ASSERT_TRUE(without_proxy) << without_proxy.error().Text();
  EXPECT_EQ(without_proxy->body, "hello world");
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  const HttpClient client(WithTimeout(kPatience));
  std::vector<std::future<base::Result<HttpResponse>>> fetches;
  for (int i = 0; i < 8; ++i) {
    fetches.push_back(std::async(std::launch::async, [&] { return client.Fetch(Get(Url("/hello")), {}); }));
  }
  for (auto& fetch : fetches) {
    const auto response = fetch.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello world");
  }
}

}  // namespace
}  // namespace platform
