// tamsel under hostile and unlucky conditions, through the real program on a
// private session bus: oversized and deeply nested arguments, a settings file
// far too large, a flood of calls whose tool never answers, and the loss of
// the bus itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/worker_pool.h"
#include "testing/tamsel_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::DaemonProcess;
using testing_support::TamselSession;

// A stand-in `flatpak` whose "search" never answers, as when a remote's server
// accepts connections and never replies.
constexpr char kHangingFlatpak[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    search) exec sleep 600 ;;
  esac
done
exit 0
)";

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

// The processes whose parent is `pid`.
std::size_t ChildrenOf(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++n;
  }
  return n;
}

std::size_t ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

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

// Many searches while the tool never answers: the daemon runs at most its
// bound of tool processes, and calls that need no tool answer at once.
TEST_F(TamselRobustnessTest, AFloodOfCallsOnAHangingToolIsBounded) {
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", kHangingFlatpak, 0755));
  DaemonProcess* tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);

  constexpr int kCalls = 64;
  std::stop_source give_up;
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([this, i, stop = give_up.get_token()] {
      (void)session_->Send("Search", {bus::Value("query" + std::to_string(i))}, stop);
    });
  }
  const std::size_t bound = 32;
  const auto deadline = Clock::now() + 20s;
  while (ChildrenOf(tamsel->Pid()) < bound && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ChildrenOf(tamsel->Pid()), bound);
    EXPECT_LT(PingTime(), 1s);
    std::this_thread::sleep_for(50ms);
  }
  // A waiting search holds at most one thread for each backend's search and
  // one for each backend's installed listing (its call's thread runs one of
  // them), never a process, however long it waits; besides them the daemon
  // has its own few threads and the idle workers the pool keeps for reuse.
  constexpr std::size_t kBackends = 3;  // flatpak, nix, appimage
  constexpr std::size_t kOwnThreads = 32;
  EXPECT_LE(ThreadsOf(tamsel->Pid()), kCalls * 2 * kBackends + base::WorkerPool::kMaxIdle + kOwnThreads);
  give_up.request_stop();
}

}  // namespace
