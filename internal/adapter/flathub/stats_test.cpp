// The statistics client against a loopback server.
#include "internal/adapter/flathub/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "testing/counted_allocations.h"
#include "testing/patience.h"
#include "testing/repeated_text.h"

namespace flathub {
namespace {

using namespace std::chrono_literals;

// Runs the client against a real HTTP server on a loopback port. The handler chooses its answer by
// the id in the path and records each request, so a test can tell a cached count from a fetched
// one by how many targets there are. Cache age follows now_, which the tests move by hand, while
// request time limits run on the real clock. The handler runs on server threads, so what it shares
// with a test is either atomic or kept under mu_. The client takes its proxy from the environment,
// so these variables are removed first or they could divert the requests.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

class StatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::InitHttp());
    // Done once, before any server thread exists, because changing the environment while another
    // thread reads it is a data race.
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

  void SetUp() override {
    server_.Get(R"(/api/v2/stats/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // The target is kept as it was sent, with its percent-encoding, so a test can check how an
        // id was encoded.
        targets_.push_back(req.target);
        user_agents_.push_back(req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "");
      }
      const std::string id = req.matches[1];
      if (id == "org.slow") {  // answers only when the test ends
        std::unique_lock lock(mu_);
        // The wait gives up mu_, so other requests and Targets() go on meanwhile. The predicate
        // covers spurious wake-ups and a request that arrives after stopping_ was set.
        stopping_cv_.wait(lock, [&] { return stopping_; });
      }
      if (id == "org.missing") {
        res.status = 404;
      } else if (id == "org.broken") {
        res.status = 500;
      } else if (id == "org.badjson") {
        res.set_content("<html>no</html>", "text/html");
      } else if (id == "org.nokey") {
        res.set_content(R"({"installs_total": 9})", "application/json");
      } else if (id == "org.float") {
        res.set_content(R"({"installs_last_month": 1.5})", "application/json");
      } else if (id == "org.negative") {
        res.set_content(R"({"installs_last_month": -1})", "application/json");
      } else if (id == "org.reply") {
        std::lock_guard lock(mu_);
        res.set_content(reply_, "application/json");
      } else {
        res.set_content(R"({"installs_total": 99999, "installs_last_month": )" + std::to_string(installs_.load()) + "}",
                        "application/json");
      }
    });
    // The system picks a free port, so test runs side by side do not collide. Binding here, before
    // the thread starts, makes port_ known to MakeStats.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    {
      // Waiting handlers must be let go before the server is stopped and joined, or join() would
      // wait for a handler that never returns.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  Stats MakeStats(std::chrono::milliseconds timeout = testing_support::kPatience) {
    StatsOptions options;
    // The slash at the end is there on purpose: the client drops it, and the targets still begin
    // with a single "/".
    options.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    options.timeout = timeout;
    // The clock captures the fixture, so a Stats made here must not outlive the test.
    options.now = [this] { return now_.load(); };
    // Stats holds a mutex and can be neither copied nor moved. Returning it works because it is
    // built directly in the caller's variable.
    return Stats(options);
  }

  // Returns a copy taken under the lock, so the caller can compare it while requests still arrive.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  void Reply(std::string body) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards the fields below, which the handler shares with the test
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<std::string> targets_;
  std::vector<std::string> user_agents_;
  std::string reply_;  // the answer for "org.reply"
  std::atomic<int64_t> installs_{1234};
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1000h};
};

TEST_F(StatsTest, ACountIsFetchedOnceAndKeptForTwelveHours) {
  Stats stats = MakeStats();
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.app"), 1234);
  installs_ = 777;
  // At 11 h 59 min the entry is still fresh, so the old 1234 is given although the service now
  // says 777.
  now_ = now_.load() + 11h + 59min;
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.app"), 1234);
  EXPECT_EQ(Targets(), std::vector<std::string>{"/api/v2/stats/org.app"});

  // Now exactly 12 hours old. An entry is fresh only while its age is less than the limit, so
  // equal already means a new request.
  now_ = now_.load() + 1min;
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.app"), 777);
  // Targets() locks mu_ itself, so it has to be called before the lock below is taken.
  EXPECT_EQ(Targets().size(), 2u);
  // The request carries no user agent of the client's own.
  std::lock_guard lock(mu_);
  for (const auto& agent : user_agents_) EXPECT_EQ(agent, "");
}

TEST_F(StatsTest, AnUnknownAppIsRememberedAsZero) {
  Stats stats = MakeStats();
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.missing"), 0);
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.missing"), 0);
  // One request for two calls: a 404 is kept like any other count.
  EXPECT_EQ(Targets().size(), 1u);
}

TEST_F(StatsTest, AReplyWithoutTheCountIsACachedZero) {
  Stats stats = MakeStats();
  // The reply is a valid object without the member, so the reader keeps the 0 it started with and
  // the answer counts as a real one.
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.nokey"), 0);
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.nokey"), 0);
  EXPECT_EQ(Targets().size(), 1u);
}

TEST_F(StatsTest, FailuresGiveZeroAndAreAskedAgain) {
  struct Case {
    const char* id;
    std::chrono::milliseconds time_limit;
  };
  // The slow one never answers: both its requests are cut at the time limit.
  for (const Case& c : {Case{"org.broken", testing_support::kPatience}, Case{"org.badjson", testing_support::kPatience},
                        Case{"org.float", testing_support::kPatience}, Case{"org.negative", testing_support::kPatience},
                        Case{"org.slow", 300ms}}) {
    // A new client for each case, so its cache is empty.
    Stats stats = MakeStats(c.time_limit);
    const auto before = Targets().size();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stats.InstallsLastMonth({}, c.id), 0) << c.id;
    EXPECT_EQ(stats.InstallsLastMonth({}, c.id), 0) << c.id;
    // Two more targets mean that the second call asked again, so the 0 of a failure was not kept.
    EXPECT_EQ(Targets().size(), before + 2) << c.id;
    // The first four have kPatience as their time limit, so finishing sooner shows that they
    // failed by their reply and not by running out of time. The slow one takes about 600 ms, two
    // cuts of 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kPatience) << c.id;
  }
}

TEST_F(StatsTest, AStaleEntryIsNotReturnedWhenTheRefetchFails) {
  Stats stats = MakeStats();
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.app"), 1234);
  server_.stop();
  thread_.join();
  // TearDown joins thread_ again, and joining a thread that was already joined throws. An idle
  // thread takes its place.
  thread_ = std::thread([] {});
  now_ = now_.load() + 13h;
  // The old entry is past its 12 hours, so 0 is given and not the 1234 that was once fetched.
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.app"), 0);
}

TEST_F(StatsTest, AnEmptyIdSendsNothing) {
  Stats stats = MakeStats();
  EXPECT_EQ(stats.InstallsLastMonth({}, ""), 0);
  // The route would match an empty id too and record it, so an empty list really means that no
  // request came.
  EXPECT_TRUE(Targets().empty());
}

TEST_F(StatsTest, TheIdStaysOnePathSegment) {
  Stats stats = MakeStats();
  EXPECT_EQ(stats.InstallsLastMonth({}, "../x?y=1#z"), 1234);
  // "/" is byte 0x2F and becomes %2F; "?", "=" and "#" go the same way. Dots, letters and digits
  // stay as they are.
  EXPECT_EQ(Targets(), std::vector<std::string>{"/api/v2/stats/..%2Fx%3Fy%3D1%23z"});
}

TEST_F(StatsTest, ACancelledRequestGivesZero) {
  Stats stats = MakeStats();
  std::stop_source source;
  // Stopped before the call, so the token is already cancelled when the request begins.
  source.request_stop();
  EXPECT_EQ(stats.InstallsLastMonth(source.get_token(), "org.app"), 0);
  // Nothing was cached: the next request asks the service.
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.app"), 1234);
}

TEST_F(StatsTest, OnlyAWholeCountAtTheTopIsRead) {
  // Nested counts are not read because the reader enters nothing below the top object.
  // 9223372036854775807 is the largest int64_t, and one more no longer fits. The last reply has a
  // second document after a NUL byte, which makes the whole body invalid.
  const std::pair<std::string, int64_t> cases[] = {
      {"null", 0},
      {R"({"installs_last_month": null})", 0},
      {R"({"installs_last_month": 9223372036854775807})", INT64_MAX},
      {R"({"installs_last_month": 1, "installs_last_month": 2})", 2},
      {R"({"a": {"installs_last_month": 3}, "b": [{"installs_last_month": 4}], "installs_last_month": 5})", 5},
      {R"({"a": {"installs_last_month": 3}})", 0},
      // Not a count: 0, and asked again next time.
      {R"({"installs_last_month": -5})", 0},
      {R"({"installs_last_month": 9223372036854775808})", 0},
      {R"({"installs_last_month": "7"})", 0},
      {R"({"installs_last_month": [7]})", 0},
      {R"([{"installs_last_month": 7}])", 0},
      {R"({"installs_last_month": 7)", 0},
      {std::string(R"({"installs_last_month": 7})") + '\0' + R"({"installs_last_month": 8})", 0},
  };
  for (const auto& [reply, installs] : cases) {
    Reply(reply);
    // A new client each time, since all cases share one id and a cached 0 or count would hide the
    // next reply.
    EXPECT_EQ(MakeStats().InstallsLastMonth({}, "org.reply"), installs) << reply;
  }
}

using testing_support::RepeatedText;

TEST_F(StatsTest, AReplyLargerThanARealOneIsRefused) {
  Stats stats = MakeStats();
  // 5 MiB is over the client's 4 MiB bound. The text is otherwise valid and holds a 7, so a 0 can
  // only come from its size.
  Reply(RepeatedText(5 * 1024 * 1024, R"({"x":[)", "{}", R"(],"installs_last_month":7})"));
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.reply"), 0);
  Reply(R"({"installs_last_month":7})");
  EXPECT_EQ(stats.InstallsLastMonth({}, "org.reply"), 7);  // nothing was cached
}

TEST_F(StatsTest, ReadingAReplyCostsLessThanEightTimesItsSize) {
  // Below the 4 MiB bound, so each reply is read to its end.
  constexpr std::size_t kBytes = 3 * 1024 * 1024;
  // Each shape strains a reader differently. The deep one opens 1572864 lists and closes them
  // again, which would cost a lot if something were kept for each level.
  const std::pair<const char*, std::string> cases[] = {
      {"a long list of empty objects", RepeatedText(kBytes, R"({"x":[)", "{}", R"(],"installs_last_month":7})")},
      {"many members", RepeatedText(kBytes, "{", R"("installs_per_day":1)", R"(,"installs_last_month":7})")},
      {"deep lists", R"({"x":)" + std::string(kBytes / 2, '[') + std::string(kBytes / 2, ']') +
                         R"(,"installs_last_month":7})"},
      {"a long text", R"({"x":")" + std::string(kBytes, 't') + R"(","installs_last_month":7})"},
  };
  for (const auto& [shape, reply] : cases) {
    Reply(reply);
    Stats stats = MakeStats();
    // Counting starts after the reply is stored and the client is built, so neither adds to the
    // peak.
    testing_support::CountedAllocations counted;
    // The 7 stands at the very end of each reply, so getting it shows that the whole text was
    // read. A refused reply would be cheap and prove nothing.
    EXPECT_EQ(stats.InstallsLastMonth({}, "org.reply"), 7) << shape;
    const double times = static_cast<double>(counted.Peak()) / static_cast<double>(reply.size());
    std::printf("%s: a peak of %.2f times the reply\n", shape, times);
    EXPECT_LT(times, 8) << shape;
  }
}

// The expected values are written out and not taken from the header's constant, so changing a
// default fails here. No server is needed.
TEST(StatsDefaults, ThePublicServiceIsTheDefault) {
  EXPECT_EQ(StatsOptions{}.base_url, "https://flathub.org");
  EXPECT_EQ(StatsOptions{}.ttl, std::chrono::hours(12));
  EXPECT_EQ(StatsOptions{}.timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace flathub
