// tamsel under hostile and unlucky conditions, through the real program on a
// private session bus: oversized and deeply nested arguments, a settings file
// far too large, a flood of calls whose tool never answers, and the loss of
// the bus itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/process_slots.h"
#include "testing/flood_support.h"
#include "testing/process_stats.h"
#include "testing/system_caller.h"
#include "testing/tamsel_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::DaemonProcess;
using testing_support::TamselSession;
using testing_support::ChildrenOf;
using testing_support::ThreadsOf;
using testing_support::kHangingFlatpak;
using testing_support::LinesOf;
using testing_support::Within;

// Far above what the daemon's fixed pools and own threads add up to, far
// below one thread per call of a flood.
constexpr std::size_t kThreadBound = 200;
// Threads that may outlive a flood for a moment (workers about to end idle).
constexpr std::size_t kIdleMargin = 16;

class TamselRobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = TamselSession::Create();
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    session_ = std::move(*session);
  }

  std::string Home() const { return session_->Home(); }

  // tamsel with the home's "bin" first on its PATH; null when it is not online.
  DaemonProcess* StartTamsel() {
    auto started = session_->Start({"PATH=" + Home() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    return started ? &session_->Daemon() : nullptr;
  }

  std::string ErrorOf(const std::string& member, std::vector<bus::Value> args) {
    auto r = session_->Send(member, std::move(args));
    if (r) return "succeeded";
    return r.error().Text();
  }
  // How long "Ping" takes to answer "pong".
  std::chrono::milliseconds PingTime() {
    const auto start = Clock::now();
    auto r = session_->Send("Ping");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::unique_ptr<TamselSession> session_;
};

TEST_F(TamselRobustnessTest, LosingTheBusEndsTheDaemonWithStatusOne) {
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  session_->SessionBus().Stop();
  const std::optional<int> status = tamsel->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running without its bus\n" << tamsel->Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(tamsel->Output().find("level=ERROR msg=\"bus connection lost\""), std::string::npos) << tamsel->Output();
}

// Arguments over their limits are refused at once; the daemon stays on the
// bus and nothing reaches the settings file.
TEST_F(TamselRobustnessTest, OversizedAndDeeplyNestedArgumentsAreRefused) {
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);

  EXPECT_EQ(ErrorOf("GetDetails", {bus::Value(std::string(12 << 20, 'a')), bus::Value("flatpak")}),
            "argument 1 too long: 12582912 bytes, at most 8192");
  EXPECT_EQ(ErrorOf("AcceptNixLicense", {bus::Value("[\"" + std::string(5 << 20, 'n') + "\"]")}),
            "argument 1 too long: 5242884 bytes, at most 4194304");
  EXPECT_EQ(ErrorOf("AcceptNixLicense", {bus::Value("[\"" + std::string(1 << 20, 'n') + "\"]")}),
            "package name too long: 1048576 bytes, at most 8192");
  const std::size_t levels = 1 << 20;
  EXPECT_EQ(ErrorOf("SetDaemonSettings", {bus::Value(std::string(levels, '[') + std::string(levels, ']'))}),
            "argument 1 nested too deeply: more than 256 levels");

  auto pong = session_->Send("Ping");
  ASSERT_TRUE(pong.has_value()) << pong.error().Text() << "\n" << tamsel->Output();
  EXPECT_EQ(pong->at(0), bus::Value("pong"));
  EXPECT_FALSE(std::filesystem::exists(session_->SettingsFile()));
}

// A settings file far larger than any valid one is treated like an unreadable
// one: a warning, the built-in defaults, and the daemon serves.
TEST_F(TamselRobustnessTest, ASettingsFileFarTooLargeFallsBackToTheDefaults) {
  std::string huge = "[poller]\nnotify = false\n[backend.nix]\naccept-license = [\"" + std::string(20 << 20, 'x') +
                     "\"]\n";
  ASSERT_TRUE(session_->WriteSettings(huge));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  EXPECT_NE(tamsel->Output().find("msg=\"daemon settings load failed\""), std::string::npos) << tamsel->Output();
  const auto start = Clock::now();
  auto settings = session_->Send("GetDaemonSettings");
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  EXPECT_LT(Clock::now() - start, 1s);
  const std::string* text = settings->at(0).Get<std::string>();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->find(R"("notify":true)"), std::string::npos) << "the defaults, not the file: " << *text;
}

// Hundreds of searches while the tool never answers, from callers that then
// leave the bus: the daemon's threads and tool processes stay within fixed
// bounds, calls that need no tool answer at once, and once the callers have
// gone their work ends: the tools are killed, no further one starts, and the
// threads return to about what an idle daemon has.
TEST_F(TamselRobustnessTest, AFloodOfCallsOnAHangingToolIsBounded) {
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kHangingFlatpak, 0755));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  const pid_t pid = tamsel->Pid();
  EXPECT_LT(PingTime(), 1s);
  const std::size_t idle_threads = ThreadsOf(pid);

  constexpr int kCallers = 4;
  constexpr int kCallsEach = 100;
  std::vector<std::unique_ptr<testing_support::SystemCaller>> callers;
  for (int i = 0; i < kCallers; ++i) {
    auto caller = testing_support::SystemCaller::Start(session_->SessionBus().Address());
    ASSERT_TRUE(caller.has_value()) << caller.error().Text();
    auto sent = (*caller)->Flood({"io.quillmoor.Store.User", "/io/quillmoor/Store/User", "io.quillmoor.Store.User",
                                  "Search", {"query" + std::to_string(i)}},
                                 kCallsEach);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    callers.push_back(std::move(*caller));
  }
  ASSERT_TRUE(Within(30s, [&] { return ChildrenOf(pid) > 0; })) << "no search started\n" << tamsel->Output();
  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(ChildrenOf(pid), platform::kMaxConcurrentProcesses);
    EXPECT_LT(ThreadsOf(pid), kThreadBound);
    EXPECT_LT(PingTime(), 1s);
    std::this_thread::sleep_for(100ms);
  }

  for (auto& caller : callers) caller->Leave();
  EXPECT_TRUE(Within(20s, [&] { return ChildrenOf(pid) == 0; })) << ChildrenOf(pid) << " tools still run";
  EXPECT_TRUE(Within(20s, [&] { return ThreadsOf(pid) <= idle_threads + kIdleMargin; }))
      << ThreadsOf(pid) << " threads, " << idle_threads << " when idle";
  // Nothing queued for the callers that left starts later.
  const std::size_t searches = LinesOf(Home() + "/searches");
  EXPECT_LT(PingTime(), 1s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(LinesOf(Home() + "/searches"), searches);
  EXPECT_LT(searches, static_cast<std::size_t>(kCallers * kCallsEach));
}

// The daemon serves one user, who may use every call thread: a client with
// 16 searches hanging on their tool still gets an answer to a call that
// needs none, on the same connection.
TEST_F(TamselRobustnessTest, HangingSearchesHoldUpNoOtherCallOfTheirClient) {
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kHangingFlatpak, 0755));
  ASSERT_TRUE(StartTamsel());
  std::stop_source searches_stop;
  std::vector<std::thread> searches;
  for (int i = 0; i < 16; ++i) {
    searches.emplace_back([&, i] {
      (void)session_->Send("Search", {bus::Value("q" + std::to_string(i))}, searches_stop.get_token());
    });
  }
  ASSERT_TRUE(Within(30s, [&] { return LinesOf(Home() + "/searches") >= 8; })) << session_->Output();

  std::stop_source late;
  auto details = std::async(std::launch::async, [&] {
    return session_->Send("GetDetails", {bus::Value("Missing"), bus::Value("appimage")}, late.get_token());
  });
  const bool answered = details.wait_for(20s) == std::future_status::ready;
  late.request_stop();
  EXPECT_TRUE(answered) << "the call waited behind the hanging searches";
  (void)details.get();
  searches_stop.request_stop();
  for (std::thread& t : searches) t.join();
}

}  // namespace
