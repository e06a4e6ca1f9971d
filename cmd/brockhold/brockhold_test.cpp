// The brockhold program as root on a private system bus, inside a private
// mount namespace whose /etc and /var are overlays on directories of the test,
// so that the fixed system paths ("/etc/quillmoor/store", "/var/lib/
// quillmoor-store") land there and the machine's own stay untouched. polkit is
// python-dbusmock's, bootc, sudo and brew are stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "internal/adapter/appimage/journal.h"
#include "internal/adapter/appimage/rows.h"
#include "internal/adapter/dbus/system/authorizer.h"
#include "internal/adapter/dbus/system/server.h"
#include "internal/adapter/dbus/system/system_bus_test_util.h"
#include "internal/core/service/operations.h"
#include "internal/platform/process_slots.h"
#include "pkg/bus/errors.h"
#include "testing/bootc_standin.h"
#include "testing/daemon_process.h"
#include "testing/flood_support.h"
#include "testing/process_stats.h"
#include "testing/silent_bus.h"

namespace brockhold {
namespace {

using namespace std::chrono_literals;
// How long a test waits for something that comes unless the daemon is at
// fault: long enough for a heavily loaded machine.
constexpr auto kPatience = 120s;
using ::testing::HasSubstr;
using testing_support::CallerReply;
using testing_support::CallerRequest;
using testing_support::DaemonProcess;

constexpr char kStatus[] = R"({"status": {"booted": {"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"},
  "version": "42.1", "imageDigest": "sha256:aa"}}}})";

constexpr char kUpdateCached[] = R"({"status": {"booted": {"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"},
  "version": "42.1", "imageDigest": "sha256:aa"}, "cachedUpdate": {"version": "42.2", "imageDigest": "sha256:bb"}}}})";

// A proxy address where nothing listens.
const std::string kDeadProxy = "http://127.0.0.1:9";

// Runs its arguments as the Homebrew account would: only "-H -u linuxbrew".
constexpr char kSudo[] = R"(#!/bin/sh
[ "$1 $2 $3" = "-H -u linuxbrew" ] || { echo "sudo stand-in: unexpected options $*" >&2; exit 97; }
shift 3
exec "$@"
)";
// Answers every command with one line, and records it.
constexpr char kBrew[] = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls"
echo "==> $1 $2"
)";

using testing_support::kHangingFlatpak;
using testing_support::LinesOf;
using testing_support::Within;

// Mounts the overlays, then runs the program given after the script.
constexpr char kSandbox[] = R"(set -e
root=$1; shift
mount -t overlay overlay -o lowerdir=/etc,upperdir=$root/etc,workdir=$root/etc-work /etc
mount -t overlay overlay -o lowerdir=/var,upperdir=$root/var,workdir=$root/var-work /var
exec "$@"
)";

std::string Find(const std::string& output, const std::string& text, std::size_t* at = nullptr) {
  std::size_t pos = output.find(text);
  EXPECT_NE(pos, std::string::npos) << "missing " << text << " in:\n" << output;
  if (at != nullptr) *at = pos;
  return text;
}

void WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A system bus as the machine's: only what a service's policy allows, and
// the project's policy.
std::string PolicedSystemBus() {
  return R"(
  <policy context="default">
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <include>)" STORE_SYSTEM_BUS_POLICY "</include>\n";
}

class BrockholdTest : public sysbus::testutil::SystemBusTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    SystemBusTest::SetUp();
    if (HasFatalFailure()) return;
    std::string templ = (std::filesystem::temp_directory_path() / "brockhold-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_dir_ = templ;
    ::chmod(root_dir_.c_str(), 0755);
    for (const char* dir : {"etc", "etc-work", "var", "var-work", "bin", "tmp"}) {
      std::filesystem::create_directories(root_dir_ / dir);
    }
    auto bootc = testing_support::BootcStandIn::Create({.status_json = kStatus});
    ASSERT_TRUE(bootc.has_value()) << bootc.error().Text();
    bootc_ = std::move(*bootc);
    WriteFile(root_dir_ / "bin/sudo", kSudo, 0755);
    // Seen inside the sandbox as Homebrew's place, "/var/home/linuxbrew".
    WriteFile(root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/brew", kBrew, 0755);
  }
  void TearDown() override {
    if (policed_root_) (void)policed_root_->Close();
    if (root_) (void)root_->Close();
    std::error_code ec;
    std::filesystem::remove_all(root_dir_, ec);
  }

  // Starts brockhold in the sandbox, through `prefix` (for example setpriv).
  std::unique_ptr<DaemonProcess> Start(std::vector<std::string> prefix = {}) { return StartOn(bus_->Address(), prefix); }
  // Likewise on the system bus at `address`, with `env` added.
  std::unique_ptr<DaemonProcess> StartOn(const std::string& address, std::vector<std::string> prefix,
                                         std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", kSandbox, "sandbox",
                                     root_dir_.string()};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(BROCKHOLD_BINARY);
    const std::string path = bootc_->Directory() + ":" + (root_dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    env.insert(env.end(), {"DBUS_SYSTEM_BUS_ADDRESS=" + address, "PATH=" + path,
                           "TMPDIR=" + (root_dir_ / "tmp").string(), "BROCKHOLD_DEBUG=",
                           // Nothing the backends fetch leaves the machine: every request fails at once.
                           "http_proxy=" + kDeadProxy, "https_proxy=" + kDeadProxy, "HTTP_PROXY=" + kDeadProxy,
                           "HTTPS_PROXY=" + kDeadProxy, "ALL_PROXY=" + kDeadProxy, "no_proxy=", "NO_PROXY="});
    auto d = DaemonProcess::Start({std::move(argv), std::move(env)});
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d.has_value() ? std::move(*d) : nullptr;
  }

  // How long root's "Ping" takes over `conn`.
  static std::chrono::nanoseconds PingTime(bus::Connection& conn) {
    const auto start = std::chrono::steady_clock::now();
    auto pong = conn.Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Ping", {}});
    EXPECT_TRUE(pong.has_value()) << pong.error().Text();
    return std::chrono::steady_clock::now() - start;
  }

  // Starts brockhold without its poller, whose checks would run tools of their
  // own whenever its timer says so; null unless it came to serve.
  std::unique_ptr<DaemonProcess> StartWithoutPoller() {
    WriteFile(root_dir_ / "etc/quillmoor/store/store.toml", "[poller]\ninterval = \"0s\"\n");
    auto daemon = Start();
    if (daemon == nullptr) return nullptr;
    if (!daemon->WaitForOutput("brockhold online", kPatience)) {
      ADD_FAILURE() << "brockhold did not come online\n" << daemon->Output();
      return nullptr;
    }
    return daemon;
  }

  // Starts brockhold as a service manager would, at a soft limit of 1024 open
  // files, on a system bus with the machine's policy and the project's
  // (policed_), and opens root's connection to that bus (policed_root_).
  void StartPoliced() {
    auto bus = testing_support::PrivateBus::Start(
        {.type = testing_support::BusType::kSystem, .extra_config = PolicedSystemBus()});
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    policed_ = std::move(*bus);
    policed_daemon_ = StartOn(policed_->Address(), {"prlimit", "--nofile=1024:"});
    ASSERT_NE(policed_daemon_, nullptr);
    ASSERT_TRUE(policed_daemon_->WaitForOutput("brockhold online", kPatience)) << policed_daemon_->Output();
    auto root = bus::Connection::Open(policed_->Address());
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    policed_root_ = std::move(*root);
  }

  // One user (65534) on `connections` connections of the policed bus sends
  // "SetPriority" calls of 4 MiB (the largest JSON argument): with 3, about
  // 150 MiB at once, more than the bus queues for one connection (127 MiB),
  // then more until Stop or the end.
  class LargeCallStream {
   public:
    void Start(BrockholdTest& test, int connections = 3) {
      for (int i = 0; i < connections; ++i) {
        auto c = testing_support::SystemCaller::Start(test.policed_->Address());
        ASSERT_TRUE(c.has_value()) << c.error().Text();
        callers_.push_back(std::move(*c));
      }
      for (auto& c : callers_) ASSERT_TRUE(c->Flood(Store("SetPriority", {large_}), 12).has_value());
      for (auto& c : callers_) {
        streams_.emplace_back([this, caller = c.get()] {
          while (flooding_ && caller->Flood(Store("SetPriority", {large_}), 2).has_value()) {
          }
        });
      }
    }
    ~LargeCallStream() { Stop(); }
    void Stop() {
      flooding_ = false;
      for (std::thread& t : streams_) {
        if (t.joinable()) t.join();
      }
    }

   private:
    const std::string large_ = R"({"x":")" + std::string(4 * 1024 * 1024 - 16, 'a') + R"("})";
    std::vector<std::unique_ptr<testing_support::SystemCaller>> callers_;
    std::atomic<bool> flooding_ = true;
    std::vector<std::thread> streams_;
  };

  static CallerRequest Store(std::string member, std::vector<std::string> args = {}) {
    return {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, std::move(member), std::move(args)};
  }

  // Has `holder`'s user hold every call thread it may with searches and update
  // checks that never end (kRefreshingFlatpak's), each holding a Flatpak tool:
  // the calls of one member hold at most half the user's threads.
  static void HoldEveryThreadOfItsUser(testing_support::SystemCaller& holder, pid_t daemon) {
    const int half = static_cast<int>(bus::kCallThreadsPerMember);
    ASSERT_TRUE(holder.Flood(Store("Search", {"held"}), half).has_value());
    ASSERT_TRUE(holder.Flood(Store("CheckUpdates"), half).has_value());
    ASSERT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(daemon) == bus::kCallThreadsPerUser; }))
        << testing_support::ChildrenOf(daemon) << " tools";
  }

  std::filesystem::path root_dir_;
  std::unique_ptr<testing_support::BootcStandIn> bootc_;
  std::unique_ptr<testing_support::PrivateBus> policed_;
  std::shared_ptr<bus::Connection> policed_root_;
  std::unique_ptr<DaemonProcess> policed_daemon_;
};

TEST_F(BrockholdTest, ServesTheSystemBusAsRootAndStopsOnSIGTERM) {
  auto daemon = Start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();

  std::string out = daemon->Output();
  std::size_t starting = 0, os_online = 0, online = 0;
  Find(out, "level=INFO msg=\"starting brockhold\" version=0.0.0", &starting);
  Find(out, "msg=\"brockhold OS interface online\" interface=io.quillmoor.Store.System.OS", &os_online);
  Find(out, "msg=\"brockhold online\" service=io.quillmoor.Store.System", &online);
  EXPECT_LT(starting, os_online);
  EXPECT_LT(os_online, online);

  // A second instance finds the name taken.
  auto second = Start();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Wait(kPatience), std::optional<int>(1));
  Find(second->Output(), "msg=\"start failed\" error=\"bus name \\\"io.quillmoor.Store.System\\\" already taken\"");

  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  CallerReply backends = *caller->Call(Store("ListBackends"));
  ASSERT_TRUE(backends.ok) << backends.message;
  for (const char* name : {"flatpak", "nix", "brew", "appimage"}) {
    EXPECT_THAT(backends.values.at(0), HasSubstr(std::string("\"backend\":\"") + name + "\"")) << name;
  }
  EXPECT_THAT(backends.values.at(0), HasSubstr("\"scope\":\"system\""));
  CallerReply refused = *caller->Call(Store("Install", {"wget", "brew"}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "permission denied");

  auto signals = std::make_shared<bus::SignalQueue>(64);
  ASSERT_TRUE(root_->AddMatch({.sender = sysbus::kBusName, .path = sysbus::kObjectPath,
                               .interface = sysbus::kInterface, .member = "OperationCompleted"},
                              signals));
  ASSERT_TRUE(polkit_->SetAllowed({sysbus::kActionManageSystem}).has_value());
  CallerReply install = *caller->Call(Store("Install", {"wget", "brew"}));
  ASSERT_TRUE(install.ok) << install.message;
  auto completed = signals->PopFor(kPatience);
  ASSERT_TRUE(completed.has_value()) << daemon->Output();
  EXPECT_EQ(completed->args.at(0), bus::Value(install.values.at(0)));
  EXPECT_EQ(completed->args.at(1), bus::Value(true)) << bus::ToText(completed->args.at(2));
  EXPECT_THAT(ReadFile(root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/calls"), HasSubstr("install"));

  // The system priority file is the daemon's own, under /etc/quillmoor/store.
  CallerReply saved =
      *caller->Call(Store("SetPriority", {R"({"allow_user_override": false, "default": {"order": ["brew", "flatpak"]}})"}));
  ASSERT_TRUE(saved.ok) << saved.message;
  const std::string priority = ReadFile(root_dir_ / "etc/quillmoor/store/priority.toml");
  EXPECT_THAT(priority, HasSubstr("brew"));
  EXPECT_THAT(priority, HasSubstr("flatpak"));
  EXPECT_TRUE(std::filesystem::exists(root_dir_ / "var/lib/quillmoor-store/state.db"));

  // Settings go to the system file; a cron expression that does not parse is refused before anything is saved.
  CallerReply bad_cron = *caller->Call(Store("SetDaemonSettings", {R"({"updates": {"cron": "0 4 * *"}})"}));
  EXPECT_EQ(bad_cron.message, "parse cron \"0 4 * *\": expected exactly 5 fields, found 4");
  EXPECT_FALSE(std::filesystem::exists(root_dir_ / "etc/quillmoor/store/store.toml"));
  CallerReply settings = *caller->Call(Store("SetDaemonSettings", {R"({"updates": {"cron": "0 4 * * sun"}})"}));
  ASSERT_TRUE(settings.ok) << settings.message;
  EXPECT_THAT(ReadFile(root_dir_ / "etc/quillmoor/store/store.toml"), HasSubstr("0 4 * * sun"));

  CallerReply status = *caller->Call({sysbus::kBusName, sysbus::kOSObjectPath, sysbus::kOSInterface, "Status", {}});
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_THAT(status.values.at(0), HasSubstr("\"image\":\"ghcr.io/quillmoor/os:stable\""));

  ASSERT_TRUE(daemon->Signal(SIGTERM).has_value());
  EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(0));
  Find(daemon->Output(), "msg=\"shutting down\"");
}

TEST_F(BrockholdTest, WhatACrashLeftOfAnAppImageOperationIsClearedBeforeTheStoreServes) {
  // An install that a crash ended while it downloaded: its staging file and
  // the journal step naming it in the system database; and an extraction
  // directory of that run.
  const std::filesystem::path staging = root_dir_ / "apps/Demo.AppImage.tmp";
  const std::filesystem::path extract = root_dir_ / "tmp/quillmoor-appimage-extract-Crash1";
  WriteFile(staging, "half a download");
  std::filesystem::create_directories(extract / "squashfs-root");
  {
    const std::filesystem::path dir = root_dir_ / "var/lib/quillmoor-store";
    std::filesystem::create_directories(dir);
    auto db = storage::Open((dir / "state.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(appimage::CreateSchema(**db));
    appimage::Journal journal(**db, "Demo");
    appimage::JournalStep step{.kind = appimage::JournalStep::Kind::kWrote, .path = staging.string()};
    ASSERT_TRUE(journal.Add(step));
  }

  auto daemon = Start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();
  const std::string out = daemon->Output();
  std::size_t recovered = 0, online = 0;
  Find(out, "level=INFO msg=\"appimage recovery\" undone=1 finished=0 extraction_dirs=1\n", &recovered);
  Find(out, "msg=\"brockhold online\"", &online);
  EXPECT_LT(recovered, online);
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(std::filesystem::exists(extract));
}

TEST_F(BrockholdTest, ThePollerStagesAnOSUpdateOnceStagingIsTurnedOn) {
  ASSERT_TRUE(bootc_->Set({.status_json = kUpdateCached}).has_value());
  auto daemon = Start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();

  // A settings change brings the poller's first check forward.
  auto set = root_->Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "SetDaemonSettings",
                              {bus::Value(R"({"os": {"check": true, "auto": true}})")}});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  ASSERT_TRUE(daemon->WaitForOutput("msg=\"poller staging os update\"", kPatience)) << daemon->Output();
  Find(daemon->Output(), "msg=\"poller found os update\" version=42.2 auto=true");
  ASSERT_TRUE(Eventually([&] {
    auto calls = bootc_->Calls();
    return std::find(calls.begin(), calls.end(), "upgrade") != calls.end();
  }));
  ASSERT_TRUE(daemon->Signal(SIGTERM).has_value());
  EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(0));
}

// A stop signal while the daemon starts ends it at once, cleanly: here while
// it waits for a system bus that takes the connection and never answers.
TEST_F(BrockholdTest, AStopSignalWhileItStartsEndsItAtOnce) {
  auto silent = testing_support::SilentBus::Start((root_dir_ / "silent-bus").string());
  ASSERT_TRUE(silent.has_value()) << silent.error().Text();
  auto daemon = StartOn((*silent)->Address(), {});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE((*silent)->WaitForClient(kPatience)) << daemon->Output();
  ASSERT_TRUE(daemon->Signal(SIGTERM).has_value());
  EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(0)) << daemon->Output();
  Find(daemon->Output(), "msg=\"shutting down\"");
  EXPECT_THAT(daemon->Output(), Not(HasSubstr("brockhold online")));
}

TEST_F(BrockholdTest, ShutdownDoesNotWaitForARunningOSUpgrade) {
  ASSERT_TRUE(bootc_->Hold().has_value());  // bootc upgrade runs until released
  // No poller: its checks would call bootc too, whenever its timer says so.
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  auto upgrade = root_->Call({}, {sysbus::kBusName, sysbus::kOSObjectPath, sysbus::kOSInterface, "Upgrade", {}});
  ASSERT_TRUE(upgrade.has_value()) << upgrade.error().Text();
  ASSERT_TRUE(Eventually([&] { return bootc_->Calls().size() == 1; }));
  EXPECT_EQ(bootc_->Calls().front(), "upgrade");

  ASSERT_TRUE(daemon->Signal(SIGTERM).has_value());
  EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(0));
  Find(daemon->Output(), "msg=\"shutting down\"");

  // The daemon left bootc alone: it still runs to its end.
  bootc_->Release();
  EXPECT_TRUE(Eventually([&] { return bootc_->Finished() == std::vector<std::string>{"upgrade"}; }));
}

TEST_F(BrockholdTest, LosingTheBusEndsTheDaemon) {
  auto daemon = Start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();
  bus_->Stop();
  EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(1));
  Find(daemon->Output(), "level=ERROR msg=\"bus connection lost\"");
}

// The bus starts brockhold for a call to its name, from an activation file, and
// that very call is answered: the objects exist before the name is taken.
TEST_F(BrockholdTest, TheCallThatStartsItIsAnswered) {
  // The bus hands its own address to what it starts; brockhold takes it as its system bus.
  const std::string path = bootc_->Directory() + ":" + (root_dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  WriteFile(root_dir_ / "start-brockhold",
            "#!/bin/sh\n"
            "echo $$ > '" + (root_dir_ / "brockhold.pid").string() + "'\n"
            "export DBUS_SYSTEM_BUS_ADDRESS=\"$DBUS_STARTER_ADDRESS\" PATH='" + path + "' TMPDIR='" +
                (root_dir_ / "tmp").string() + "' http_proxy=" + kDeadProxy + " https_proxy=" + kDeadProxy + "\n" +
                "exec unshare -m --propagation private sh -c '" + kSandbox + "' sandbox '" + root_dir_.string() + "' " +
                BROCKHOLD_BINARY + " >'" + (root_dir_ / "activated.log").string() + "' 2>&1\n",
            0755);
  WriteFile(root_dir_ / "services/io.quillmoor.Store.System.service",
            "[D-BUS Service]\nName=io.quillmoor.Store.System\nExec=" + (root_dir_ / "start-brockhold").string() + "\n");
  auto activating = testing_support::PrivateBus::Start(
      {.type = testing_support::BusType::kSystem,
       // The bus gives up on a start after 25 s by default; a loaded machine may take longer.
       .extra_config = "<servicedir>" + (root_dir_ / "services").string() + "</servicedir>"
                       "<limit name=\"service_start_timeout\">120000</limit>"});
  ASSERT_TRUE(activating.has_value()) << activating.error().Text();
  auto client = bus::Connection::Open((*activating)->Address());
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  auto pong = (*client)->Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Ping", {}});
  EXPECT_TRUE(pong.has_value()) << pong.error().Text() << "\n" << ReadFile(root_dir_ / "activated.log");
  if (pong.has_value()) {
    EXPECT_EQ(pong->front(), bus::Value("pong"));
  }

  // Stop it, and wait until it has gone.
  const pid_t pid = std::stoi(ReadFile(root_dir_ / "brockhold.pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_THAT(ReadFile(root_dir_ / "activated.log"), HasSubstr("msg=\"shutting down\""));
  (void)(*client)->Close();
}

TEST_F(BrockholdTest, RefusesEveryOtherUserBeforeTouchingAnything) {
  auto daemon = Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(1));
  const std::string out = daemon->Output();
  std::size_t starting = 0, refused = 0;
  Find(out, "msg=\"starting brockhold\"", &starting);
  Find(out, "level=ERROR msg=\"brockhold must run as root\"", &refused);
  EXPECT_LT(starting, refused);
  EXPECT_FALSE(std::filesystem::exists(root_dir_ / "var/lib/quillmoor-store"));
}

TEST_F(BrockholdTest, SettingsThatLeaveNoPoller) {
  struct Case {
    const char* settings;
    const char* log;
  };
  const Case cases[] = {
      {"[poller]\ninterval = \"0s\"\n", "level=INFO msg=\"poller disabled\""},
      {"[poller]\ninterval = \"daily\"\n", "level=INFO msg=\"poller disabled\""},
      {"[updates]\nauto = false\ncron = \"0 4 * *\"\n",
       "level=WARN msg=\"poller config invalid; running without poller\" error=\"parse cron"},
  };
  for (const Case& c : cases) {
    WriteFile(root_dir_ / "etc/quillmoor/store/store.toml", c.settings);
    auto daemon = Start();
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();
    // Decided before the first call is taken.
    std::size_t decided = 0, online = 0;
    Find(daemon->Output(), c.log, &decided);
    Find(daemon->Output(), "msg=\"brockhold online\"", &online);
    EXPECT_LT(decided, online) << c.settings;
    ASSERT_TRUE(daemon->Signal(SIGTERM).has_value());
    EXPECT_EQ(daemon->Wait(kPatience), std::optional<int>(0));
  }
}


// One user floods the open "Search" while the tool never answers, over
// several connections. The daemon's threads and tools stay within fixed
// bounds, "Ping" answers throughout, and another user's install starts its
// tool at once. When the flooding connections leave, their tools are killed,
// nothing queued for them starts, and the threads return to about idle.
TEST_F(BrockholdTest, AFloodOfOpenCallsByOneUserLeavesTheDaemonToEveryoneElse) {
  WriteFile(root_dir_ / "bin/flatpak", kHangingFlatpak, 0755);
  auto daemon = Start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();
  const pid_t pid = daemon->Pid();
  auto ping_time = [&] { return PingTime(*root_); };
  EXPECT_LT(ping_time(), kPatience);
  const std::size_t idle_threads = testing_support::ThreadsOf(pid);

  constexpr int kConnections = 6;
  constexpr int kCallsEach = 100;
  std::vector<std::unique_ptr<testing_support::SystemCaller>> flood;
  for (int i = 0; i < kConnections; ++i) {
    flood.push_back(Nobody());
    ASSERT_NE(flood.back(), nullptr);
    ASSERT_TRUE(flood.back()->Flood(Store("Search", {"q" + std::to_string(i)}), kCallsEach).has_value());
  }
  ASSERT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(pid) > 0; })) << daemon->Output();

  // Root installs through Homebrew: its tool starts while the flood holds on.
  auto started = root_->Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Install",
                                  {bus::Value("wget"), bus::Value("brew")}});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const auto calls = root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/calls";
  EXPECT_TRUE(Within(kPatience, [&] { return ReadFile(calls).find("install") != std::string::npos; }))
      << "the install never ran its tool\n" << daemon->Output();

  for (int i = 0; i < 5; ++i) {
    EXPECT_LE(testing_support::ChildrenOf(pid), platform::kMaxConcurrentProcesses);
    EXPECT_LT(testing_support::ThreadsOf(pid), 300u);
    EXPECT_LT(ping_time(), kPatience);
    std::this_thread::sleep_for(100ms);
  }

  for (auto& caller : flood) caller->Leave();
  EXPECT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(pid) == 0; }))
      << testing_support::ChildrenOf(pid) << " tools still run";
  EXPECT_TRUE(Within(kPatience, [&] { return testing_support::ThreadsOf(pid) <= idle_threads + 16; }))
      << testing_support::ThreadsOf(pid) << " threads, " << idle_threads << " when idle";
  const std::size_t searches = LinesOf((root_dir_ / "searches").string());
  EXPECT_LT(ping_time(), kPatience);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(LinesOf((root_dir_ / "searches").string()), searches) << "a search started for a caller that had left";
  EXPECT_LT(searches, static_cast<std::size_t>(kConnections * kCallsEach));
}


// One connection sends searches, each carrying 16 descriptors its signature
// does not name, to a daemon started at a service manager's soft limit of
// 1024 open files, which it raises to the hard limit. The daemon takes none
// of them: it stays on the bus, answers, and holds no more descriptors than
// when idle.
TEST_F(BrockholdTest, CallsCarryingDescriptorsCostTheDaemonNone) {
  WriteFile(root_dir_ / "bin/flatpak", kHangingFlatpak, 0755);
  StartPoliced();
  if (HasFatalFailure()) return;
  DaemonProcess& daemon = *policed_daemon_;
  bus::Connection& root = *policed_root_;
  const pid_t pid = daemon.Pid();
  const auto [soft, hard] = testing_support::OpenFileLimitsOf(pid);
  EXPECT_EQ(soft, hard) << "the daemon raises its soft limit";
  EXPECT_LT(PingTime(root), kPatience);
  const std::size_t idle = testing_support::DescriptorsOf(pid);

  auto caller = testing_support::SystemCaller::Start(policed_->Address());
  ASSERT_TRUE(caller.has_value()) << caller.error().Text();
  auto flood = (*caller)->FloodWithDescriptors(Store("Search", {"q"}), 200, 16);
  ASSERT_TRUE(flood.has_value()) << flood.error().Text();
  // The bus has handled the whole flood once that "Ping" is answered (by the
  // daemon, or by the bus when the flood has used up the connection's
  // pending replies).
  EXPECT_THAT(flood->refusals, ::testing::Contains("org.freedesktop.DBus.Error.NotSupported"))
      << "the bus refuses them to their sender";

  EXPECT_EQ(daemon.Wait(0ms), std::nullopt) << daemon.Output();
  const auto ping = PingTime(root);
  EXPECT_LT(ping, kPatience);
  EXPECT_TRUE(Within(kPatience, [&] { return testing_support::DescriptorsOf(pid) <= idle + 8; }))
      << testing_support::DescriptorsOf(pid) << " descriptors, " << idle << " when idle";
  std::printf("descriptors %zu when idle, %zu after the flood; ping %.1f ms\n", idle,
              testing_support::DescriptorsOf(pid), std::chrono::duration<double, std::milli>(ping).count());
  EXPECT_EQ(LinesOf((root_dir_ / "searches").string()), 0u) << "no search reached the daemon";
  (*caller)->Leave();
}

// Searches whose tools never answer, Flatpak's and Homebrew's, and Flatpak's
// update checks ("remote-ls"), so that a few of them hold one user's whole
// share of tools; a catalogue refresh ("flatpak update") adds a line to the
// file "refreshes" and ends.
constexpr char kRefreshingFlatpak[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    search|remote-ls) exec sleep 600 ;;
    update) echo "$*" >> "$(dirname "$0")/../refreshes"; exit 0 ;;
  esac
done
exit 0
)";

// While one user's call threads are all held by searches and update checks
// that never end, its other connections send calls far over the argument
// limits and calls within them that would each hold a mebibyte while they
// wait (160 MiB in all). The first are refused when they arrive; of the others
// only so many bytes wait. The daemon's memory stays within a bound far below
// what was sent, and root's "Ping" is answered throughout (how fast is a
// figure: see DISABLED_LargeCallFigures).
TEST_F(BrockholdTest, WhatOneUserQueuesCostsBoundedMemory) {
  WriteFile(root_dir_ / "bin/flatpak", kRefreshingFlatpak, 0755);
  // Freed memory held back by the sanitizer, when there is one, is not the daemon's.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto daemon = StartOn(bus_->Address(), {},
                        {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":quarantine_size_mb=8"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();
  const pid_t pid = daemon->Pid();
  EXPECT_LT(PingTime(*root_), kPatience);

  auto holder = Nobody();
  ASSERT_NE(holder, nullptr);
  ASSERT_NO_FATAL_FAILURE(HoldEveryThreadOfItsUser(*holder, pid)) << daemon->Output();
  const std::size_t idle_kib = testing_support::ResidentKiB(pid);

  std::atomic<bool> flooding = true;
  std::chrono::nanoseconds worst_ping{0};
  std::thread pinger([&] {
    while (flooding) {
      worst_ping = std::max(worst_ping, PingTime(*root_));
      std::this_thread::sleep_for(50ms);
    }
  });
  constexpr int kConnections = 4;
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string oversized(kMiB, 'q');
  const std::string settings = R"({"poller":{"interval":")" + std::string(kMiB, '1') + R"("}})";
  std::vector<std::unique_ptr<testing_support::SystemCaller>> flood;
  for (int i = 0; i < kConnections; ++i) {
    flood.push_back(Nobody());
    ASSERT_NE(flood.back(), nullptr);
    ASSERT_TRUE(flood.back()->Flood(Store("Search", {oversized}), 16).has_value());
    ASSERT_TRUE(flood.back()->Flood(Store("SetDaemonSettings", {settings}), 24).has_value());
  }
  // The last call of each connection has been handled once its next one is
  // answered. The next one is refused, never queued: from its sender alone
  // (the user's account full, or its reading allowance spent, which comes
  // first or not as the flood and the refill race), or by its argument limit.
  for (auto& caller : flood) {
    auto refused = caller->Call(Store("GetDetails", {std::string(9000, 'x'), "flatpak"}));
    ASSERT_TRUE(refused.has_value()) << refused.error().Text();
    EXPECT_THAT(refused->message, ::testing::AnyOf(::testing::Eq("too many calls pending"),
                                                   ::testing::Eq("argument 1 too long: 9000 bytes, at most 8192")));
  }
  flooding = false;
  pinger.join();
  EXPECT_LT(worst_ping, kPatience) << "root's ping waited for the flood";

  const std::size_t peak_kib = testing_support::PeakResidentKiB(pid);
  std::printf("resident %zu KiB before the flood, at most %zu KiB; worst ping %.0f ms\n", idle_kib, peak_kib,
              std::chrono::duration<double, std::milli>(worst_ping).count());
  EXPECT_EQ(daemon->Wait(0ms), std::nullopt) << daemon->Output();
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer keeps a shadow of every page the daemon touched and slows it "
                  "several times over: its size and pace show nothing here";
#endif
  // What may wait is 32 MiB; held twice, what was sent would take 320 MiB.
  EXPECT_LT(peak_kib - std::min(peak_kib, idle_kib), 100 * 1024u)
      << "resident " << idle_kib << " KiB before the flood, at most " << peak_kib << " KiB";
}

// Root's calls, sent while brockhold lags behind the bus (stopped here; a
// loaded machine does the same), then one user streams large calls that keep
// the bus's queue for brockhold full once it goes on. The bus then refuses
// every further message to the serving connection, replies included, so the
// answers to the daemon's own questions (whose user each caller is) must come
// on a connection of its own. Every one of root's calls is answered, and
// answered with success, soon after the flood ends.
TEST_F(BrockholdTest, AFloodThatFillsTheBusQueueDropsNoAnswerTheDaemonWaitsFor) {
  StartPoliced();
  if (HasFatalFailure()) return;
  const pid_t pid = policed_daemon_->Pid();

  sd_bus* root = nullptr;
  ASSERT_GE(sd_bus_new(&root), 0);
  ASSERT_GE(sd_bus_set_address(root, policed_->Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(root, 1), 0);
  ASSERT_GE(sd_bus_start(root), 0);
  struct Answers {
    int count = 0;
    std::vector<std::string> errors;
  } answers;
  auto on_reply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* a = static_cast<Answers*>(userdata);
    ++a->count;
    if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) a->errors.push_back(e->message);
    return 0;
  };

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  constexpr int kRootCalls = 4;
  for (int i = 0; i < kRootCalls; ++i) {
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(root, &call, sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface,
                                             "SetPriority"),
              0);
    ASSERT_GE(sd_bus_message_append(call, "s", "{}"), 0);
    const auto patience = std::chrono::duration_cast<std::chrono::microseconds>(2 * kPatience).count();
    const int sent = sd_bus_call_async(root, nullptr, call, on_reply, &answers, static_cast<uint64_t>(patience));
    sd_bus_message_unref(call);
    ASSERT_GE(sent, 0);
  }
  ASSERT_GE(sd_bus_flush(root), 0);  // in the bus's queue for brockhold, ahead of the flood

  LargeCallStream flood;
  flood.Start(*this);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (answers.count < kRootCalls && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(sd_bus_process(root, nullptr), 0);
    (void)sd_bus_wait(root, 100'000);
  }
  flood.Stop();
  EXPECT_EQ(answers.count, kRootCalls) << "root's calls were never answered";
  EXPECT_THAT(answers.errors, ::testing::IsEmpty());
  sd_bus_flush_close_unref(root);
  EXPECT_EQ(policed_daemon_->Wait(0ms), std::nullopt) << policed_daemon_->Output();
}

constexpr char kHangingBrew[] = R"(#!/bin/sh
[ "$1" = search ] && exec sleep 600
echo "$*" >> "$(dirname "$0")/calls"
echo "==> $1 $2"
)";

// An unprivileged user other than Nobody()'s, one the system knows ("www-data"):
// the bus looks up the groups of every user that connects.
constexpr uid_t kOtherUid = 33;

// A user whose searches hold every tool slot of its share asks for a refresh.
// The refresh is the daemon's own work: its catalogue tool starts at once, and
// the refreshes of root and of another user are answered.
TEST_F(BrockholdTest, AUserWithItsToolShareUsedUpHoldsUpNoRefresh) {
  WriteFile(root_dir_ / "bin/flatpak", kRefreshingFlatpak, 0755);
  WriteFile(root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/brew", kHangingBrew, 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  const pid_t pid = daemon->Pid();

  // Each search runs three tools (Flatpak's, Homebrew's formulae and casks):
  // two want more than the part of the user's share one member may take, and
  // four update checks, each holding a Flatpak tool, take the rest. The user
  // still has call threads left.
  auto hostile = Nobody();
  ASSERT_NE(hostile, nullptr);
  ASSERT_TRUE(hostile->Flood(Store("Search", {"held"}), 2).has_value());
  ASSERT_TRUE(hostile->Flood(Store("CheckUpdates"), 4).has_value());
  ASSERT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(pid) == platform::kProcessSlotShares.per_user; }))
      << testing_support::ChildrenOf(pid) << " tools\n" << daemon->Output();

  ASSERT_TRUE(hostile->Flood(Store("Refresh"), 1).has_value());
  EXPECT_TRUE(Within(kPatience, [&] { return LinesOf((root_dir_ / "refreshes").string()) >= 1; }))
      << "no catalogue refresh started\n" << daemon->Output();

  // Root and another user join that run or, once it has ended, start their own.
  std::stop_source give_up;
  auto root = std::async(std::launch::async, [&] {
    return root_->Call(give_up.get_token(), {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Refresh", {}});
  });
  auto other = testing_support::SystemCaller::Start(bus_->Address(), kOtherUid);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto others = (*other)->Call(Store("Refresh"));
  EXPECT_TRUE(others.has_value()) << "another user's refresh was not answered: " << others.error().Text();
  if (root.wait_for(60s) != std::future_status::ready) give_up.request_stop();
  auto roots = root.get();
  EXPECT_TRUE(roots.has_value() || !roots.error().Is(bus::ErrCanceled))
      << "root's refresh was not answered\n" << daemon->Output();
  hostile->Leave();
}

// Searches hang in every backend that searches (Flatpak's and Homebrew's
// tools), far more of them than one member of a user may run at once. The
// user's other members, sent on the same connection behind them, are answered
// all the same.
TEST_F(BrockholdTest, SearchesHangingInEveryBackendHoldUpNoOtherMemberOfTheirUser) {
  WriteFile(root_dir_ / "bin/flatpak", kHangingFlatpak, 0755);
  WriteFile(root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/brew", kHangingBrew, 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  const pid_t pid = daemon->Pid();
  auto conn = bus::Connection::Open(bus_->Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto store = [](std::string member, std::vector<bus::Value> args = {}) {
    return bus::MethodCall{sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, std::move(member),
                           std::move(args)};
  };

  const testing_support::WaitingCalls searches(**conn, store("Search", {bus::Value("query")}), 16);
  ASSERT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(pid) >= platform::kProcessSlotShares.per_member; }))
      << testing_support::ChildrenOf(pid) << " tools\n" << daemon->Output();

  const std::vector<bus::MethodCall> others = {
      store("ListInstalled"), store("ListBackends"), store("GetDetails", {bus::Value("wget"), bus::Value("brew")}),
      store("Install", {bus::Value("wget"), bus::Value("brew")})};
  const std::vector<testing_support::Reply> replies = testing_support::RepliesWithin(**conn, others, kPatience);
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_TRUE(replies[i] || !replies[i].error().Is(bus::ErrCanceled))
        << others[i].member << " waited behind the hanging searches\n" << daemon->Output();
  }
  EXPECT_TRUE(replies[0]) << replies[0].error().Text();
  EXPECT_TRUE(replies[1]) << replies[1].error().Text();
}

// Hangs every Flatpak tool asked about "held" (a search, details), so that
// each such call holds a call thread and a tool slot; answers the rest at once.
constexpr char kHoldingFlatpak[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    held) exec sleep 600 ;;
  esac
done
exit 0
)";

// Local users that collude, each holding its share of the daemon.
constexpr uid_t kCollidingUids[] = {testing_support::kNobodyUid, kOtherUid, 1, 2};

// Root's open calls, a guarded one and the OS interface's: each must be
// answered within the patience (the open ones with an error of their own,
// the stand-in tools knowing nothing).
void ExpectRootAnswered(bus::Connection& root) {
  auto call = [](const char* path, const char* interface, std::string member, std::vector<bus::Value> args = {}) {
    return bus::MethodCall{sysbus::kBusName, path, interface, std::move(member), std::move(args)};
  };
  const std::vector<bus::MethodCall> calls = {
      call(sysbus::kObjectPath, sysbus::kInterface, "Search", {bus::Value("free")}),
      call(sysbus::kObjectPath, sysbus::kInterface, "GetDetails", {bus::Value("free"), bus::Value("flatpak")}),
      call(sysbus::kObjectPath, sysbus::kInterface, "ResetPriority"),
      call(sysbus::kOSObjectPath, sysbus::kOSInterface, "Status")};
  const std::vector<testing_support::Reply> replies = testing_support::RepliesWithin(root, calls, kPatience);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(replies[i] || !replies[i].error().Is(bus::ErrCanceled)) << "root's " << calls[i].member << " waited";
  }
  EXPECT_TRUE(replies[2]) << "root's ResetPriority: " << replies[2].error().Text();
  EXPECT_TRUE(replies[3]) << "root's Status: " << replies[3].error().Text();
}

// Four unprivileged users hold every call thread of their shares with
// searches and details whose tools never answer: every shared thread, and
// every tool slot that open calls may take (three users' shares fill them).
// Root's calls start on threads of their own and run their tools in slots of
// their own.
TEST_F(BrockholdTest, RootIsServedWhileOtherUsersHoldEveryCallThreadAndToolSlot) {
  WriteFile(root_dir_ / "bin/flatpak", kHoldingFlatpak, 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  const pid_t pid = daemon->Pid();
  const int half = static_cast<int>(bus::kCallThreadsPerMember);
  std::vector<std::unique_ptr<testing_support::SystemCaller>> holders;
  for (uid_t uid : kCollidingUids) {
    auto holder = testing_support::SystemCaller::Start(bus_->Address(), uid);
    ASSERT_TRUE(holder.has_value()) << holder.error().Text();
    ASSERT_TRUE((*holder)->Flood(Store("Search", {"held"}), half).has_value());
    ASSERT_TRUE((*holder)->Flood(Store("GetDetails", {"held", "flatpak"}), half).has_value());
    // Answered once the calls before it have been taken: they hold threads then.
    auto pong = (*holder)->Call(Store("Ping"));
    ASSERT_TRUE(pong.has_value()) << pong.error().Text();
    holders.push_back(std::move(*holder));
  }
  ASSERT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(pid) == platform::kProcessSlotShares.open; }))
      << testing_support::ChildrenOf(pid) << " tools\n" << daemon->Output();

  ExpectRootAnswered(*root_);
  EXPECT_EQ(daemon->Wait(0ms), std::nullopt) << daemon->Output();
}

// A polkit that never answers (a user's authentication agent may hold a
// check until its time limit): four users' guarded calls hold every shared
// call thread while they wait. Root passes without polkit, on its own threads.
TEST_F(BrockholdTest, RootIsServedWhilePolkitHoldsOtherUsersGuardedCalls) {
  WriteFile(root_dir_ / "bin/flatpak", kHoldingFlatpak, 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(polkit_->SetHanging(true).has_value());
  // A caller may have 4 checks pending, and one member's calls hold half its user's threads.
  const CallerRequest members[] = {Store("SetPriority", {"{}"}), Store("ResetPriority")};
  const int calls_each = static_cast<int>(bus::kCallThreadsPerMember);
  std::vector<std::unique_ptr<testing_support::SystemCaller>> holders;
  for (uid_t uid : kCollidingUids) {
    for (const CallerRequest& member : members) {
      auto holder = testing_support::SystemCaller::Start(bus_->Address(), uid);
      ASSERT_TRUE(holder.has_value()) << holder.error().Text();
      ASSERT_TRUE((*holder)->Flood(member, calls_each).has_value());
      // Answered once the calls before it hold threads, each waiting for polkit.
      auto pong = (*holder)->Call(Store("Ping"));
      ASSERT_TRUE(pong.has_value()) << pong.error().Text();
      holders.push_back(std::move(*holder));
    }
  }
  ExpectRootAnswered(*root_);
  EXPECT_EQ(daemon->Wait(0ms), std::nullopt) << daemon->Output();
}

// A caller that polkit allowed leaves the bus, as a command-line client does
// at its time-out: its open call's tool stops, its guarded call's tool runs to
// its end.
TEST_F(BrockholdTest, AGuardedCallsToolRunsToItsEndAfterItsCallerLeaves) {
  // Held tools wait for the release at most 5 minutes: none outlives a failed test for long.
  WriteFile(root_dir_ / "bin/flatpak", R"(#!/bin/sh
dir="$(dirname "$0")/.."
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    search) exec sleep 600 ;;
    remote-add)
      : > "$dir/remote-add-started"
      n=0; while [ ! -e "$dir/release" ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n+1)); done
      echo "$*" > "$dir/remote-added"
      exit 0 ;;
  esac
done
exit 0
)", 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(polkit_->SetAllowed({sysbus::kActionManageSystem}).has_value());
  const pid_t pid = daemon->Pid();

  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(caller->Flood(Store("AddRepository", {"flatpak", "extra", "https://example.org/extra.flatpakrepo"}), 1)
                  .has_value());
  ASSERT_TRUE(caller->Flood(Store("Search", {"q"}), 1).has_value());
  ASSERT_TRUE(Within(kPatience, [&] {
    return std::filesystem::exists(root_dir_ / "remote-add-started") && testing_support::ChildrenOf(pid) == 2;
  })) << testing_support::ChildrenOf(pid) << " tools\n" << daemon->Output();

  caller->Leave();
  EXPECT_TRUE(Within(kPatience, [&] { return testing_support::ChildrenOf(pid) == 1; }))
      << testing_support::ChildrenOf(pid) << " tools run";
  WriteFile(root_dir_ / "release", "");
  EXPECT_TRUE(Within(kPatience, [&] { return std::filesystem::exists(root_dir_ / "remote-added"); }))
      << "the guarded call's tool was stopped\n" << daemon->Output();
  EXPECT_THAT(ReadFile(root_dir_ / "remote-added"), HasSubstr("extra"));
}

// With polkit allowing, one user floods "Install" while Homebrew's installs
// hold until released. Each operation holds a thread of the daemon's, so past
// a bound the user's installs are refused at once, the threads stay bounded,
// and another user's install is still taken.
TEST_F(BrockholdTest, OneUsersOperationsInProgressAreBounded) {
  // The file that releases the installs (or 5 minutes) lies outside the sandbox's overlays.
  const std::filesystem::path release = root_dir_ / "release";
  WriteFile(root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/brew", R"(#!/bin/sh
if [ "$1" = install ]; then
  n=0; while [ ! -e ')" + release.string() + R"(' ] && [ $n -lt 1500 ]; do sleep 0.2; n=$((n+1)); done
fi
echo "==> $1 $2"
)", 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(polkit_->SetAllowed({sysbus::kActionManageSystem}).has_value());
  const pid_t pid = daemon->Pid();
  auto active = [&] {
    auto listed =
        root_->Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "ListActiveOperations", {}});
    EXPECT_TRUE(listed.has_value()) << listed.error().Text();
    if (!listed.has_value()) return std::size_t{0};
    const std::string json = listed->at(0).GetOr<std::string>("");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = json.find("\"id\":", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  constexpr int kConnections = 4;
  constexpr int kCallsEach = 100;
  std::vector<std::unique_ptr<testing_support::SystemCaller>> flood;
  for (int i = 0; i < kConnections; ++i) {
    flood.push_back(Nobody());
    ASSERT_NE(flood.back(), nullptr);
    ASSERT_TRUE(flood.back()->Flood(Store("Install", {"pkg" + std::to_string(i), "brew"}), kCallsEach).has_value());
  }
  // Each connection's next install comes after its flood, and is refused.
  for (auto& caller : flood) {
    auto refused = caller->Call(Store("Install", {"one-more", "brew"}));
    ASSERT_TRUE(refused.has_value()) << refused.error().Text();
    EXPECT_EQ(refused->message, "too many operations in progress");
  }
  EXPECT_EQ(active(), service::Operations::kMaxInProgressPerUser);
  EXPECT_LT(testing_support::ThreadsOf(pid), static_cast<std::size_t>(kConnections * kCallsEach) / 2);

  auto others = root_->Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Install",
                                 {bus::Value("other"), bus::Value("brew")}});
  EXPECT_TRUE(others.has_value()) << others.error().Text();
  EXPECT_EQ(active(), service::Operations::kMaxInProgressPerUser + 1);

  WriteFile(release, "");
  EXPECT_TRUE(Within(kPatience, [&] { return active() == 0; })) << daemon->Output();
}

// Figures, not a check: threads, children and resident memory of brockhold
// during a flood of 2,400 "Search" calls by one user (20 connections of 120
// calls) against a tool that never answers, and 30 s after the user left;
// "Ping" latency during it. Run with
//   brockhold_test --gtest_also_run_disabled_tests --gtest_filter='*FloodFigures*'
TEST_F(BrockholdTest, DISABLED_FloodFigures) {
  WriteFile(root_dir_ / "bin/flatpak", kHangingFlatpak, 0755);
  auto daemon = Start();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->WaitForOutput("brockhold online", kPatience)) << daemon->Output();
  const pid_t pid = daemon->Pid();
  auto figures = [&](const char* when) {
    std::printf("%-28s threads %4zu  children %3zu  resident %7zu KiB\n", when, testing_support::ThreadsOf(pid),
                testing_support::ChildrenOf(pid), testing_support::ResidentKiB(pid));
  };
  figures("idle");
  std::vector<std::unique_ptr<testing_support::SystemCaller>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(Nobody());
    ASSERT_NE(flood.back(), nullptr);
    ASSERT_TRUE(flood.back()->Flood(Store("Search", {"q" + std::to_string(i)}), 120).has_value());
  }
  std::chrono::nanoseconds worst{0};
  std::chrono::nanoseconds total{0};
  int pings = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    auto pong = root_->Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Ping", {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(pong.has_value()) << pong.error().Text();
    worst = std::max(worst, took);
    total += took;
    ++pings;
    std::this_thread::sleep_for(200ms);
  }
  figures("flood, after 30 s");
  std::printf("ping during the flood: %d calls, mean %.2f ms, worst %.2f ms\n", pings,
              std::chrono::duration<double, std::milli>(total).count() / pings,
              std::chrono::duration<double, std::milli>(worst).count());
  for (auto& caller : flood) caller->Leave();
  std::this_thread::sleep_for(30s);
  figures("30 s after the user left");
}

// Figures, not a check: on the project's bus policy at 1024 open files,
// while one user's call threads are all held by searches and update checks
// that never end, 40 "Search" calls of 30 MiB each over 4 connections
// (refused when they arrive): brockhold's peak resident memory, root's worst
// "Ping" and how long a refusal takes. Run as DISABLED_FloodFigures is.
TEST_F(BrockholdTest, DISABLED_LargeCallFigures) {
  WriteFile(root_dir_ / "bin/flatpak", kRefreshingFlatpak, 0755);
  StartPoliced();
  if (HasFatalFailure()) return;
  DaemonProcess& daemon = *policed_daemon_;
  bus::Connection& root = *policed_root_;
  const pid_t pid = daemon.Pid();
  auto nobody = [&] {
    auto c = testing_support::SystemCaller::Start(policed_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.has_value() ? std::move(*c) : nullptr;
  };
  auto holder = nobody();
  ASSERT_NE(holder, nullptr);
  ASSERT_NO_FATAL_FAILURE(HoldEveryThreadOfItsUser(*holder, pid)) << daemon.Output();
  const std::size_t idle_kib = testing_support::ResidentKiB(pid);

  std::atomic<bool> flooding = true;
  std::chrono::nanoseconds worst_ping{0};
  std::thread pinger([&] {
    while (flooding) {
      worst_ping = std::max(worst_ping, PingTime(root));
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string huge(30u << 20, 'q');
  std::vector<std::unique_ptr<testing_support::SystemCaller>> flood;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    flood.push_back(nobody());
    ASSERT_NE(flood.back(), nullptr);
    ASSERT_TRUE(flood.back()->Flood(Store("Search", {huge}), 10).has_value());
  }
  const auto sent = std::chrono::steady_clock::now();
  std::chrono::nanoseconds worst_refusal{0};
  std::string refusal;
  for (auto& caller : flood) {
    const auto asked = std::chrono::steady_clock::now();
    auto refused = caller->Call(Store("Search", {huge}));
    ASSERT_TRUE(refused.has_value()) << refused.error().Text();
    worst_refusal = std::max(worst_refusal, std::chrono::steady_clock::now() - asked);
    refusal = refused->message;
  }
  flooding = false;
  pinger.join();
  std::printf("sent in %.0f ms; resident %zu KiB before, peak %zu KiB, %zu KiB after; worst ping %.1f ms; "
              "slowest refusal %.0f ms: %s; daemon %s\n",
              std::chrono::duration<double, std::milli>(sent - start).count(), idle_kib,
              testing_support::PeakResidentKiB(pid), testing_support::ResidentKiB(pid),
              std::chrono::duration<double, std::milli>(worst_ping).count(),
              std::chrono::duration<double, std::milli>(worst_refusal).count(), refusal.c_str(),
              daemon.Wait(0ms) == std::nullopt ? "running" : "gone");
}

// Figures, and the property that no ping is refused: one user streams 4 MiB
// guarded calls over 1 and then 3 connections (LargeCallStream) for 25 s
// each, which polkit refuses at once, while root pings every 150 ms on an
// open connection and the first ping of a new root connection every second.
// How many pings the bus refused ("destination has a full message queue")
// and the slowest. Run as DISABLED_FloodFigures is. Last run (optimized
// build): brockhold used 2.0 s of CPU in the 25 s with one flooding
// connection and 2.7 s with three (10.1 s and 14.0 s before the reading
// allowance); no ping was refused, and each answered within 0.1 s.
TEST_F(BrockholdTest, DISABLED_BusQueueFloodFigures) {
  StartPoliced();
  if (HasFatalFailure()) return;
  for (int connections : {1, 3}) {
    LargeCallStream flood;
    flood.Start(*this, connections);
    if (HasFatalFailure()) return;
    int pings = 0;
    std::vector<std::string> refused;
    std::chrono::nanoseconds worst{0};
    auto ping = [&](bus::Connection& conn) {
      const auto start = std::chrono::steady_clock::now();
      auto pong = conn.Call({}, {sysbus::kBusName, sysbus::kObjectPath, sysbus::kInterface, "Ping", {}});
      ++pings;
      if (!pong) refused.push_back(pong.error().Text());
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
    };
    const double cpu_before = testing_support::CpuSecondsOf(policed_daemon_->Pid());
    const auto end = std::chrono::steady_clock::now() + 25s;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      if (i % 7 == 0) {
        auto fresh = bus::Connection::Open(policed_->Address());
        ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
        ping(**fresh);
        (void)(*fresh)->Close();
      } else {
        ping(*policed_root_);
      }
      std::this_thread::sleep_for(150ms);
    }
    const double cpu = testing_support::CpuSecondsOf(policed_daemon_->Pid()) - cpu_before;
    flood.Stop();
    std::printf("%d connection(s): %d pings, %zu refused%s%s; slowest %.1f ms; daemon %s, %.1f s of CPU\n",
                connections, pings, refused.size(), refused.empty() ? "" : ", e.g. ",
                refused.empty() ? "" : refused.front().c_str(), std::chrono::duration<double, std::milli>(worst).count(),
                policed_daemon_->Wait(0ms) == std::nullopt ? "running" : "gone", cpu);
    EXPECT_THAT(refused, ::testing::IsEmpty()) << connections << " connection(s)";
  }
}

// Figures, not a check: with polkit allowing, one user sends 1,000 "Install"
// calls over 8 connections against a Homebrew whose install takes 2 s;
// brockhold's operation threads at their most, and how long another user's
// install then takes from its call to its completion signal. Run as
// DISABLED_FloodFigures is.
TEST_F(BrockholdTest, DISABLED_GuardedFloodFigures) {
  WriteFile(root_dir_ / "var/home/linuxbrew/.linuxbrew/bin/brew", R"(#!/bin/sh
[ "$1" = install ] && sleep 2
echo "==> $1 $2"
)", 0755);
  auto daemon = StartWithoutPoller();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(polkit_->SetAllowed({sysbus::kActionManageSystem}).has_value());
  const pid_t pid = daemon->Pid();
  const std::size_t idle_threads = testing_support::ThreadsOf(pid);
  auto signals = std::make_shared<bus::SignalQueue>(1 << 16);
  ASSERT_TRUE(root_->AddMatch({.sender = sysbus::kBusName, .path = sysbus::kObjectPath,
                               .interface = sysbus::kInterface, .member = "OperationCompleted"},
                              signals));

  std::atomic<bool> sampling = true;
  std::atomic<std::size_t> most_threads = 0;
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max<std::size_t>(most_threads, testing_support::ThreadsOf(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::unique_ptr<testing_support::SystemCaller>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(Nobody());
    ASSERT_NE(flood.back(), nullptr);
    ASSERT_TRUE(flood.back()->Flood(Store("Install", {"pkg" + std::to_string(i), "brew"}), 125).has_value());
  }
  // Once the flood's calls have been taken (each connection's next call answered).
  for (auto& caller : flood) {
    auto pong = caller->Call(Store("Ping"));
    ASSERT_TRUE(pong.has_value()) << pong.error().Text();
  }
  const std::size_t threads_then = testing_support::ThreadsOf(pid);
  auto other = testing_support::SystemCaller::Start(bus_->Address(), kOtherUid);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  const auto asked = std::chrono::steady_clock::now();
  auto install = (*other)->Call(Store("Install", {"other", "brew"}));
  ASSERT_TRUE(install.has_value()) << install.error().Text();
  const auto answered = std::chrono::steady_clock::now();
  std::string outcome = install->ok ? "" : "refused: " + install->message;
  int completed = 0;
  while (install->ok) {
    auto done = signals->PopFor(kPatience * 5);
    ASSERT_TRUE(done.has_value()) << daemon->Output();
    ++completed;
    if (done->args.at(0) == bus::Value(install->values.at(0))) {
      outcome = done->args.at(1) == bus::Value(true) ? "completed" : "failed: " + bus::ToText(done->args.at(2));
      break;
    }
  }
  const auto finished = std::chrono::steady_clock::now();
  std::printf("threads idle %zu, after the flood's calls %zu, at most %zu; the other user's install answered "
              "in %.0f ms, %s after %.1f s, %d operations completed before it\n",
              idle_threads, threads_then, most_threads.load(),
              std::chrono::duration<double, std::milli>(answered - asked).count(), outcome.c_str(),
              std::chrono::duration<double>(finished - asked).count(), completed);
  sampling = false;
  sampler.join();
  for (auto& caller : flood) caller->Leave();
}

}  // namespace
}  // namespace brockhold
