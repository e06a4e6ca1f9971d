// tamsel under hostile and unlucky conditions, through the real program on a
// private session bus: oversized and deeply nested arguments, a settings file
// far too large, a flood of calls whose tool never answers, and the loss of
// the bus itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bus/connection.h"
#include "testing/daemon_process.h"
#include "testing/private_bus.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::DaemonProcess;

constexpr char kName[] = "io.quillmoor.Store.User";
constexpr char kPath[] = "/io/quillmoor/Store/User";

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
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    auto home = testing_support::OwnedTempDir::Create();
    ASSERT_TRUE(home.has_value()) << home.error().Text();
    home_ = std::move(*home);
    auto c = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  std::string Home() const { return home_->Path(); }
  std::string SettingsFile() const { return Home() + "/config/quillmoor/store/store.toml"; }

  // A file in the home, owned by the daemon's user like everything on the way to it.
  void WriteOwned(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    const std::filesystem::path path = std::filesystem::path(Home()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    for (std::filesystem::path p = path; p.string().size() > Home().size(); p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), testing_support::kNobodyUid, testing_support::kNobodyGid), 0) << p;
    }
  }

  std::unique_ptr<DaemonProcess> StartTamsel() {
    std::vector<std::string> env = {"HOME=" + Home(), "XDG_CONFIG_HOME=" + Home() + "/config",
                                    "XDG_DATA_HOME=" + Home() + "/data", "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                    "PATH=" + Home() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TAMSEL_DEBUG=",
                                    "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "all_proxy=",
                                    "ALL_PROXY="};
    auto d = DaemonProcess::Start({testing_support::AsNobody({TAMSEL_BINARY}), env});
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    if (!d) return nullptr;
    EXPECT_TRUE((*d)->WaitForOutput("tamsel online", 10s)) << (*d)->Output();
    return std::move(*d);
  }

  base::Result<std::vector<bus::Value>> Call(const std::string& member, std::vector<bus::Value> args = {},
                                             std::stop_token stop = {}) {
    return client_->Call(stop, {kName, kPath, kName, member, std::move(args)});
  }
  std::string ErrorOf(const std::string& member, std::vector<bus::Value> args) {
    auto r = Call(member, std::move(args));
    if (r) return "succeeded";
    return r.error().Text();
  }
  // How long "Ping" takes to answer "pong".
  std::chrono::milliseconds PingTime() {
    const auto start = Clock::now();
    auto r = Call("Ping");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::OwnedTempDir> home_;
  std::shared_ptr<bus::Connection> client_;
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
  auto tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  bus_->Stop();
  const std::optional<int> status = tamsel->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running without its bus\n" << tamsel->Output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(tamsel->Output().find("level=ERROR msg=\"bus connection lost\""), std::string::npos) << tamsel->Output();
}

// Arguments over their limits are refused at once; the daemon stays on the
// bus and nothing reaches the settings file.
TEST_F(TamselRobustnessTest, OversizedAndDeeplyNestedArgumentsAreRefused) {
  auto tamsel = StartTamsel();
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

  auto pong = Call("Ping");
  ASSERT_TRUE(pong.has_value()) << pong.error().Text() << "\n" << tamsel->Output();
  EXPECT_EQ(pong->at(0), bus::Value("pong"));
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
}

// A settings file far larger than any valid one is treated like an unreadable
// one: a warning, the built-in defaults, and the daemon serves.
TEST_F(TamselRobustnessTest, ASettingsFileFarTooLargeFallsBackToTheDefaults) {
  std::string huge = "[poller]\nnotify = false\n[backend.nix]\naccept-license = [\"" + std::string(20 << 20, 'x') +
                     "\"]\n";
  WriteOwned("config/quillmoor/store/store.toml", huge);
  auto tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  EXPECT_NE(tamsel->Output().find("msg=\"daemon settings load failed\""), std::string::npos) << tamsel->Output();
  const auto start = Clock::now();
  auto settings = Call("GetDaemonSettings");
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  EXPECT_LT(Clock::now() - start, 1s);
  const std::string* text = settings->at(0).Get<std::string>();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->find(R"("notify":true)"), std::string::npos) << "the defaults, not the file: " << *text;
}

// Many searches while the tool never answers: the daemon runs at most its
// bound of tool processes, and calls that need no tool answer at once.
TEST_F(TamselRobustnessTest, AFloodOfCallsOnAHangingToolIsBounded) {
  WriteOwned("bin/flatpak", kHangingFlatpak, 0755);
  auto tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);

  constexpr int kCalls = 64;
  std::stop_source give_up;
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([this, i, stop = give_up.get_token()] {
      (void)Call("Search", {bus::Value("query" + std::to_string(i))}, stop);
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
  // Each waiting search holds one thread per backend (its call's thread runs one of them), never a process.
  EXPECT_LT(ThreadsOf(tamsel->Pid()), static_cast<std::size_t>(3 * kCalls + 32));
  give_up.request_stop();
}

}  // namespace
