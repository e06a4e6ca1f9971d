// tamsel under hostile and unlucky conditions, through the real program on a
// private session bus: oversized and deeply nested arguments, a settings file
// far too large, a flood of calls whose tool never answers, searches hanging
// in every backend while their client calls other members, a caller that has
// used up its share of tools before it asks for a refresh, and the loss of the
// bus itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/process_slots.h"
#include "pkg/bus/errors.h"
#include "testing/empty_feed.h"
#include "testing/flood_support.h"
#include "testing/patience.h"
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
using testing_support::kPatience;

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
  const std::optional<int> status = tamsel->Wait(kPatience);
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
  EXPECT_LT(Clock::now() - start, kPatience);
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
  EXPECT_LT(PingTime(), kPatience);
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
  ASSERT_TRUE(Within(kPatience, [&] { return ChildrenOf(pid) > 0; })) << "no search started\n" << tamsel->Output();
  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(ChildrenOf(pid), platform::kMaxConcurrentProcesses);
    EXPECT_LT(ThreadsOf(pid), kThreadBound);
    EXPECT_LT(PingTime(), kPatience);
    std::this_thread::sleep_for(100ms);
  }

  for (auto& caller : callers) caller->Leave();
  EXPECT_TRUE(Within(kPatience, [&] { return ChildrenOf(pid) == 0; })) << ChildrenOf(pid) << " tools still run";
  EXPECT_TRUE(Within(kPatience, [&] { return ThreadsOf(pid) <= idle_threads + kIdleMargin; }))
      << ThreadsOf(pid) << " threads, " << idle_threads << " when idle";
  // Nothing queued for the callers that left starts later.
  const std::size_t searches = LinesOf(Home() + "/searches");
  EXPECT_LT(PingTime(), kPatience);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(LinesOf(Home() + "/searches"), searches);
  EXPECT_LT(searches, static_cast<std::size_t>(kCallers * kCallsEach));
}

// A `nix` whose searches never answer, each adding a line to "searches" as
// kHangingFlatpak's do; its profile is empty.
constexpr char kHangingNix[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "nix (Nix) 2.18.1"; exit 0 ;;
    search) echo "$*" >> "$(dirname "$0")/../searches"; exec sleep 600 ;;
    list) echo '{"version": 2, "elements": {}}'; exit 0 ;;
  esac
done
exit 0
)";

// Searches hang in every backend, far more of them than the member may run at
// once. The client's other members, sent on the same connection behind them,
// are answered all the same, and the tools still run within the open share.
TEST_F(TamselRobustnessTest, SearchesHangingInEveryBackendHoldUpNoOtherMemberOfTheirClient) {
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kHangingFlatpak, 0755));
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/nix", kHangingNix, 0755));
  // Nix's search service is a closed port: a search falls back to the tool at once.
  ASSERT_TRUE(session_->WriteSettings("endpoint = \"http://127.0.0.1:9\"\n", "nixsearch.toml"));
  ASSERT_TRUE(session_->WriteSettings("[poller]\ninterval = \"0s\"\n"));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  const pid_t pid = tamsel->Pid();
  auto conn = bus::Connection::Open(session_->SessionBus().Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto store = [](std::string member, std::vector<bus::Value> args = {}) {
    return bus::MethodCall{TamselSession::kBusName, TamselSession::kObjectPath, TamselSession::kInterface,
                           std::move(member), std::move(args)};
  };

  const testing_support::WaitingCalls searches(**conn, store("Search", {bus::Value("query")}), 32);
  ASSERT_TRUE(Within(kPatience, [&] { return LinesOf(Home() + "/searches") >= platform::kOneUserSlotShares.per_member; }))
      << LinesOf(Home() + "/searches") << " searches started\n" << tamsel->Output();

  const std::vector<bus::MethodCall> others = {
      store("ListInstalled"), store("ListBackends"),
      store("GetDetails", {bus::Value("org.example.App"), bus::Value("flatpak")}),
      store("Install", {bus::Value("org.example.App"), bus::Value("flatpak")})};
  const std::vector<testing_support::Reply> replies = testing_support::RepliesWithin(**conn, others, kPatience);
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_TRUE(replies[i] || !replies[i].error().Is(bus::ErrCanceled))
        << others[i].member << " waited behind the hanging searches\n" << tamsel->Output();
  }
  EXPECT_TRUE(replies[0]) << replies[0].error().Text();
  EXPECT_TRUE(replies[1]) << replies[1].error().Text();
  EXPECT_LE(ChildrenOf(pid), platform::kOneUserSlotShares.open);
}

// Stand-ins whose searches never answer, nor Flatpak's update checks, while
// the catalogue refresh ("flatpak update") notes each start in "refreshes"
// beside "bin" and waits for a file "release" there. Nix's profile is empty.
constexpr char kCheckHangingFlatpak[] = R"(#!/bin/sh
dir="$(dirname "$0")/.."
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    remote-ls|search) exec sleep 600 ;;
    update) echo "$*" >> "$dir/refreshes"; while [ ! -e "$dir/release" ]; do sleep 0.05; done; exit 0 ;;
  esac
done
exit 0
)";
constexpr char kCheckHangingNix[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "nix (Nix) 2.18.1"; exit 0 ;;
    search) exec sleep 600 ;;
    list) echo '{"version": 2, "elements": {}}'; exit 0 ;;
  esac
done
exit 0
)";

// A user whose update checks and searches hold every tool slot of its share
// asks for a refresh. The refresh is the daemon's own work: its tool starts
// at once, and the refreshes of others are answered.
TEST_F(TamselRobustnessTest, AUserWithItsToolShareUsedUpHoldsUpNoRefresh) {
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kCheckHangingFlatpak, 0755));
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/nix", kCheckHangingNix, 0755));
  ASSERT_TRUE(session_->WriteSettings("endpoint = \"http://127.0.0.1:9\"\n", "nixsearch.toml"));
  ASSERT_TRUE(session_->WriteSettings("[poller]\ninterval = \"0s\"\n"));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  const testing_support::EmptyAppImageFeed feed;
  ASSERT_TRUE(session_->Send("AddRepository", {bus::Value("appimage"), bus::Value("feed"), bus::Value(feed.URL())}));
  const pid_t pid = tamsel->Pid();

  // Twelve checks, each holding a Flatpak tool, fill the part of the open
  // share one member may take; six searches, each holding a Flatpak and a Nix
  // tool, fill the rest.
  auto hostile = testing_support::SystemCaller::Start(session_->SessionBus().Address());
  ASSERT_TRUE(hostile.has_value()) << hostile.error().Text();
  const testing_support::CallerRequest check{TamselSession::kBusName, TamselSession::kObjectPath,
                                             TamselSession::kInterface, "CheckUpdates"};
  ASSERT_TRUE((*hostile)->Flood(check, 12));
  testing_support::CallerRequest search = check;
  search.member = "Search";
  search.args = {"query"};
  ASSERT_TRUE((*hostile)->Flood(search, 6));
  ASSERT_TRUE(Within(kPatience, [&] { return ChildrenOf(pid) == platform::kOneUserSlotShares.open; }))
      << ChildrenOf(pid) << " tools\n" << tamsel->Output();

  testing_support::CallerRequest refresh = check;
  refresh.member = "Refresh";
  ASSERT_TRUE((*hostile)->Flood(refresh, 1));
  ASSERT_TRUE(Within(kPatience, [&] { return LinesOf(Home() + "/refreshes") == 1; }))
      << "no catalogue refresh started\n" << tamsel->Output();

  // Another caller's refresh, which joins that run or (once it has ended)
  // starts one of its own, is answered too.
  std::stop_source give_up;
  auto other = std::async(std::launch::async, [&] { return session_->Send("Refresh", {}, give_up.get_token()); });
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/release", ""));
  if (other.wait_for(kPatience) != std::future_status::ready) give_up.request_stop();
  auto answered = other.get();
  EXPECT_TRUE(answered.has_value()) << answered.error().Text() << "\n" << tamsel->Output();
  (*hostile)->Leave();
}

// A stand-in `flatpak` whose "remote-add" marks its start, waits until the
// file "release" appears and then records its end; its "search" never answers.
constexpr char kGatedFlatpak[] = R"(#!/bin/sh
home="$(dirname "$0")/.."
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    search) echo "$*" >> "$home/searches"; exec sleep 600 ;;
    remote-add)
      : > "$home/remote-add-started"
      while [ ! -e "$home/release" ]; do sleep 0.05; done
      echo "$*" > "$home/remote-added"
      exit 0 ;;
  esac
done
exit 0
)";

// A caller that leaves the bus, as a command-line client does at its time-out,
// stops its open call's tool, while its guarded call's tool runs to its end.
TEST_F(TamselRobustnessTest, AGuardedCallsToolRunsToItsEndAfterItsCallerLeaves) {
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kGatedFlatpak, 0755));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  const pid_t pid = tamsel->Pid();

  auto caller = testing_support::SystemCaller::Start(session_->SessionBus().Address());
  ASSERT_TRUE(caller.has_value()) << caller.error().Text();
  auto call = [&](const std::string& member, std::vector<std::string> args) {
    auto sent = (*caller)->Flood({TamselSession::kBusName, TamselSession::kObjectPath, TamselSession::kInterface,
                                  member, std::move(args)},
                                 1);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  };
  call("AddRepository", {"flatpak", "beta", "https://example.org/repo"});
  call("Search", {"query"});
  ASSERT_TRUE(Within(kPatience, [&] {
    return std::filesystem::exists(Home() + "/remote-add-started") && LinesOf(Home() + "/searches") == 1;
  })) << "the tools did not start\n" << tamsel->Output();

  (*caller)->Leave();
  EXPECT_TRUE(Within(kPatience, [&] { return ChildrenOf(pid) == 1; })) << ChildrenOf(pid) << " tools run";
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/release", "", 0644));
  EXPECT_TRUE(Within(kPatience, [&] { return std::filesystem::exists(Home() + "/remote-added"); }))
      << "the guarded call's tool was stopped\n" << tamsel->Output();
}

// The per-user daemon serves one user: that user's open calls run their tools
// in more slots than one user of the system daemon may take, while the open
// share still holds. Each search runs two tools here (the listing of what is
// installed and the search), and neither answers.
TEST_F(TamselRobustnessTest, TheOneUserRunsToolsBeyondAPerUserPart) {
  constexpr char kHangingListAndSearch[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    list|search) exec sleep 600 ;;
  esac
done
exit 0
)";
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kHangingListAndSearch, 0755));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  const pid_t pid = tamsel->Pid();

  auto caller = testing_support::SystemCaller::Start(session_->SessionBus().Address());
  ASSERT_TRUE(caller.has_value()) << caller.error().Text();
  auto sent = (*caller)->Flood(
      {TamselSession::kBusName, TamselSession::kObjectPath, TamselSession::kInterface, "Search", {"query"}}, 40);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_TRUE(Within(kPatience, [&] { return ChildrenOf(pid) > platform::kProcessSlotShares.per_user; }))
      << ChildrenOf(pid) << " tools run\n" << tamsel->Output();
  EXPECT_LE(ChildrenOf(pid), platform::kOneUserSlotShares.open);
  (*caller)->Leave();
  EXPECT_TRUE(Within(kPatience, [&] { return ChildrenOf(pid) == 0; })) << ChildrenOf(pid) << " tools still run";
}

}  // namespace
