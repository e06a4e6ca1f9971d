// The tamsel program itself: run as an ordinary user (uid 65534) on a private
// session bus with a home of its own, and its start-up helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/tamsel/startup.h"
#include "internal/adapter/appimage/journal.h"
#include "internal/adapter/appimage/rows.h"
#include "internal/adapter/dbus/user/server.h"
#include "internal/adapter/poller/start.h"
#include "internal/adapter/poller/system_remote.h"
#include "internal/core/service/operations.h"
#include "pkg/base/timefmt.h"
#include "pkg/bus/connection.h"
#include "pkg/bus/errors.h"
#include "pkg/storeapi/json.h"
#include "testing/command.h"
#include "testing/daemon_process.h"
#include "testing/private_bus.h"
#include "testing/silent_bus.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
// How long a test waits for something that comes unless the daemon is at
// fault: long enough for a heavily loaded machine.
constexpr auto kPatience = 120s;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::DaemonProcess;
using testing_support::SilentBus;

// The index of `text` in `output`, failing the test when it is missing.
std::size_t Find(const std::string& output, const std::string& text) {
  std::size_t at = output.find(text);
  EXPECT_NE(at, std::string::npos) << "missing " << text << " in:\n" << output;
  return at;
}

class TamselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    // The poller's clients of the system daemon connect here, never to the machine's own bus.
    auto s = testing_support::PrivateBus::Start(testing_support::BusType::kSystem);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    system_bus_ = std::move(*s);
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

  std::vector<std::string> Env() const {
    return {"HOME=" + Home(), "XDG_CONFIG_HOME=" + Home() + "/config", "XDG_DATA_HOME=" + Home() + "/data",
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_->Address(),
            "TAMSEL_DEBUG="};
  }

  // A user settings file, written as that user would have it.
  void WriteUserSettings(const std::string& toml, const std::string& name = "store.toml") {
    const std::string dir = Home() + "/config/quillmoor/store";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name) << toml;
    for (std::string p : {Home() + "/config", Home() + "/config/quillmoor", dir, dir + "/" + name}) {
      ASSERT_EQ(::chown(p.c_str(), testing_support::kNobodyUid, testing_support::kNobodyGid), 0);
    }
  }

  std::unique_ptr<DaemonProcess> StartTamsel(
      std::vector<std::string> argv = testing_support::AsNobody({TAMSEL_BINARY})) {
    auto d = DaemonProcess::Start({std::move(argv), Env()});
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    if (!d) return nullptr;
    EXPECT_TRUE((*d)->WaitForOutput("tamsel online", kPatience)) << (*d)->Output();
    return std::move(*d);
  }

  // tamsel with debug lines, its system bus at `system_bus` (empty: the
  // private one) and these "NAME=value" additions; not waited for.
  std::unique_ptr<DaemonProcess> StartDebugTamsel(const std::string& system_bus = "",
                                                  const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = Env();
    for (std::string& e : env) {
      if (e.starts_with("TAMSEL_DEBUG=")) e = "TAMSEL_DEBUG=1";
      if (e.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") && !system_bus.empty()) e = "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus;
    }
    env.insert(env.end(), more_env.begin(), more_env.end());
    auto d = DaemonProcess::Start({testing_support::AsNobody({TAMSEL_BINARY}), env});
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d.has_value() ? std::move(*d) : nullptr;
  }

  // Once the daemon is online, a settings change brings the poller's first
  // check forward; waits for that check, then stops the daemon.
  // Brings the first check forward and stops once it has logged each of
  // `lines` (the check's own steps end in an order of their own).
  void CheckOnceAndStop(DaemonProcess& tamsel, const std::vector<std::string>& lines = {"msg=\"poller: no updates\""}) {
    ASSERT_TRUE(tamsel.WaitForOutput("tamsel online", kPatience)) << tamsel.Output();
    auto r = Call("SetDaemonSettings", {bus::Value(R"({"poller":{"interval":"1h"}})")});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    for (const std::string& line : lines) ASSERT_TRUE(tamsel.WaitForOutput(line, kPatience)) << tamsel.Output();
    ASSERT_TRUE(tamsel.Signal(SIGTERM).has_value());
    EXPECT_EQ(tamsel.Wait(kPatience), std::optional<int>(0)) << tamsel.Output();
  }

  base::Result<std::vector<bus::Value>> Call(const std::string& member, std::vector<bus::Value> args = {}) {
    return client_->Call({}, {user::kBusName, user::kObjectPath, user::kInterface, member, std::move(args)});
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::PrivateBus> system_bus_;
  std::unique_ptr<testing_support::OwnedTempDir> home_;
  std::shared_ptr<bus::Connection> client_;
};

TEST_F(TamselTest, RefusesToRunAsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
  auto r = testing_support::RunCommand({TAMSEL_BINARY}, Env(), kPatience);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 1) << r->output;
  const std::size_t start = Find(r->output, "level=INFO msg=\"starting tamsel\" version=0.0.0\n");
  const std::size_t refusal = Find(r->output, "level=ERROR msg=\"tamsel must NOT run as root\"\n");
  EXPECT_LT(start, refusal);
  EXPECT_FALSE(std::filesystem::exists(Home() + "/data")) << "nothing may be touched before the check";
}

TEST_F(TamselTest, ServesTheStoreOnTheSessionBusAndStopsOnSigterm) {
  // No poller: whatever its first check (due 30 s after the start) logs is not this test's affair.
  WriteUserSettings("[poller]\ninterval = \"0s\"\n");
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);

  auto pong = Call("Ping");
  ASSERT_TRUE(pong.has_value()) << pong.error().Text();
  EXPECT_EQ(*pong, std::vector<bus::Value>{bus::Value("pong")});
  auto backends = Call("ListBackends");
  ASSERT_TRUE(backends.has_value()) << backends.error().Text();
  ASSERT_EQ(backends->size(), 1u);
  const std::string* listed = (*backends)[0].Get<std::string>();
  ASSERT_NE(listed, nullptr);
  EXPECT_NE(listed->find(R"("backend":"flatpak")"), std::string::npos) << *listed;
  EXPECT_NE(listed->find(R"("scope":"user")"), std::string::npos) << *listed;

  // The state database was created for the user, under the data directory.
  const std::string db = Home() + "/data/quillmoor-store/state.db";
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0) << db;
  EXPECT_EQ(st.st_uid, testing_support::kNobodyUid);

  // A second daemon of the same user cannot take the name.
  auto second = testing_support::RunCommand(testing_support::AsNobody({TAMSEL_BINARY}), Env(), kPatience);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exit_code, 1) << second->output;
  EXPECT_THAT(second->output, HasSubstr("level=ERROR msg=\"start failed\" "
                                        "error=\"bus name \\\"io.quillmoor.Store.User\\\" already taken\""));

  ASSERT_TRUE(tamsel->Signal(SIGTERM).has_value());
  EXPECT_EQ(tamsel->Wait(kPatience), std::optional<int>(0)) << tamsel->Output();
  const std::string out = tamsel->Output();
  const std::size_t starting = Find(out, "level=INFO msg=\"starting tamsel\" version=0.0.0\n");
  const std::size_t online = Find(out, "level=INFO msg=\"tamsel online\" service=io.quillmoor.Store.User\n");
  const std::size_t stopping = Find(out, "level=INFO msg=\"shutting down\"\n");
  EXPECT_LT(starting, online);
  EXPECT_LT(online, stopping);
  EXPECT_THAT(out, Not(HasSubstr("level=WARN")));
  EXPECT_THAT(out, Not(HasSubstr("level=ERROR")));

  // The name went with it.
  auto owner = client_->Call({}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", {bus::Value(user::kBusName)}});
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, std::vector<bus::Value>{bus::Value(false)});
}

TEST_F(TamselTest, SigintStopsItEvenWhenItWasStartedIgnored) {
  // As a non-interactive shell starts a background job: SIGINT ignored.
  std::vector<std::string> argv = {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""};
  for (std::string& a : testing_support::AsNobody({TAMSEL_BINARY})) argv.push_back(std::move(a));
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel(argv);
  ASSERT_TRUE(tamsel);
  ASSERT_TRUE(tamsel->Signal(SIGINT).has_value());
  EXPECT_EQ(tamsel->Wait(kPatience), std::optional<int>(0)) << tamsel->Output();
  EXPECT_THAT(tamsel->Output(), HasSubstr("msg=\"shutting down\""));
}

TEST_F(TamselTest, UnreadableSettingsFallBackToTheBuiltInDefaults) {
  WriteUserSettings("[poller\ninterval = ");
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  EXPECT_THAT(tamsel->Output(), HasSubstr("level=WARN msg=\"daemon settings load failed\" error=\"parse "));
  auto settings = Call("GetDaemonSettings");
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  EXPECT_EQ(*settings, std::vector<bus::Value>{bus::Value(storeapi::Marshal(storeapi::DefaultDaemonSettings()))});
}

TEST_F(TamselTest, UnreadableAppImageSettingsOnlyWarn) {
  WriteUserSettings("max_versions = [", "appimage.toml");
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  const std::string out = tamsel->Output();
  const std::size_t warned = Find(out, "level=WARN msg=\"appimage settings load failed\" error=\"parse ");
  EXPECT_LT(warned, Find(out, "msg=\"tamsel online\""));
  EXPECT_THAT(out, Not(HasSubstr("daemon settings load failed")));
}

TEST_F(TamselTest, ASecondStopSignalDoesNotCutTheShutdownShort) {
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  ASSERT_TRUE(tamsel->Signal(SIGTERM).has_value());
  ASSERT_TRUE(tamsel->Signal(SIGTERM).has_value());
  ASSERT_TRUE(tamsel->Signal(SIGINT).has_value());
  EXPECT_EQ(tamsel->Wait(kPatience), std::optional<int>(0)) << tamsel->Output();
  EXPECT_THAT(tamsel->Output(), HasSubstr("level=INFO msg=\"shutting down\"\n"));
}

TEST_F(TamselTest, AZeroIntervalDisablesThePoller) {
  WriteUserSettings("[poller]\ninterval = \"0s\"\n");
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);
  EXPECT_TRUE(tamsel->WaitForOutput("level=INFO msg=\"poller disabled\"\n", kPatience)) << tamsel->Output();
  // Decided before the first call is taken.
  const std::string out = tamsel->Output();
  EXPECT_LT(Find(out, "msg=\"poller disabled\""), Find(out, "msg=\"tamsel online\""));
}

// A schedule that does not parse, written into the file by hand, blocks no
// other change; only a change that sets another schedule is checked.
TEST_F(TamselTest, ABadScheduleInTheFileBlocksNoOtherChange) {
  WriteUserSettings("[updates]\ncron = \"0 4 * *\"\n");
  std::unique_ptr<DaemonProcess> tamsel = StartTamsel();
  ASSERT_TRUE(tamsel);

  auto accepted = Call("AcceptNixLicense", {bus::Value(R"(["steam"])")});
  EXPECT_TRUE(accepted.has_value()) << accepted.error().Text();
  auto interval = Call("SetDaemonSettings", {bus::Value(R"({"poller":{"interval":"1h"},"updates":{"auto":true}})")});
  EXPECT_TRUE(interval.has_value()) << interval.error().Text();
  auto settings = Call("GetDaemonSettings");
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  const std::string* text = settings->at(0).Get<std::string>();
  ASSERT_NE(text, nullptr);
  auto decoded = storeapi::Unmarshal<storeapi::DaemonSettings>(*text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->Backend.Nix.AcceptLicense, std::vector<std::string>{"steam"});
  EXPECT_EQ(decoded->Poller.Interval, "1h");
  EXPECT_TRUE(decoded->Updates.Auto);
  EXPECT_EQ(decoded->Updates.Cron, "0 4 * *");

  auto refused = Call("SetDaemonSettings", {bus::Value(R"({"updates":{"cron":"0 5 * *"}})")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "parse cron \"0 5 * *\": expected exactly 5 fields, found 4");
  auto fixed = Call("SetDaemonSettings", {bus::Value(R"({"updates":{"cron":"0 4 * * *"}})")});
  EXPECT_TRUE(fixed.has_value()) << fixed.error().Text();
}

// A system bus that is missing, or that takes the connection and never
// answers, counts as none: the poller runs with a remote that has no updates
// and without the operating-system notices. Without the system daemon, its
// clients are there and each check logs their failed calls.
TEST_F(TamselTest, WithoutTheSystemDaemonThePollerRunsOnWithoutIt) {
  // sd-bus alone would wait 90 s for a silent bus, for each of the two clients.
  constexpr auto kOnlineBound = 30s;
  auto silent = SilentBus::Start(Home() + "/silent-system-bus");
  ASSERT_TRUE(silent.has_value()) << silent.error().Text();
  // A `flatpak` without installations: the machine's own would wait on a
  // silent system bus itself, and its refresh is not this test's affair.
  ASSERT_TRUE(testing_support::WriteOwned(Home() + "/bin/flatpak", R"(#!/bin/sh
for a in "$@"; do
  case "$a" in --version) echo "Flatpak 1.14.4"; exit 0 ;; esac
done
exit 0
)", 0755));
  const std::vector<std::string> path = {"PATH=" + Home() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  const std::string unavailable = "level=WARN msg=\"os interface unavailable; no OS update notifications\" ";
  struct Case {
    std::string what;
    std::string system_bus;  // empty: the private one, where no system daemon runs
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::vector<Case> cases = {
      {"no system bus",
       "unix:path=" + Home() + "/no-system-bus",
       {unavailable + "error=\"connecting to bus: connect unix:path=" + Home() + "/no-system-bus: ",
        "level=DEBUG msg=\"poller: no updates\" scope=user"},
       {"poller remote check failed", "poller remote os status failed"}},
      {"a silent system bus",
       (*silent)->Address(),
       {unavailable + "error=\"connecting to bus: connect " + (*silent)->Address() + ": no answer from the bus within " +
            base::FormatDuration(poller::kSystemBusConnectTimeout) + "\"\n",
        "level=DEBUG msg=\"poller: no updates\" scope=user"},
       {"poller remote check failed", "poller remote os status failed"}},
      {"no system daemon",
       "",
       {"level=DEBUG msg=\"poller remote check failed\" error=",
        "level=DEBUG msg=\"poller remote os status failed\" error="},
       {"os interface unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<DaemonProcess> tamsel = StartDebugTamsel(c.system_bus, path);
    ASSERT_TRUE(tamsel);
    ASSERT_TRUE(tamsel->WaitForOutput("tamsel online", kPatience)) << tamsel->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kOnlineBound);
    CheckOnceAndStop(*tamsel, c.logged);
    if (HasFatalFailure()) return;
    const std::string out = tamsel->Output();
    for (const std::string& text : c.not_logged) EXPECT_THAT(out, Not(HasSubstr(text)));
    EXPECT_THAT(out, Not(HasSubstr("level=ERROR")));
  }
}

// A stop signal while the daemon starts ends it at once, cleanly: here while
// its poller waits for a system bus that never answers, before the store has
// taken its name (the poller listens for settings changes before any call is
// taken). The signal goes as soon as the daemon is seen connecting, well
// within the time it would wait for that bus.
TEST_F(TamselTest, AStopSignalWhileItStartsEndsItAtOnce) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    auto silent = SilentBus::Start(Home() + "/silent-system-bus");
    ASSERT_TRUE(silent.has_value()) << silent.error().Text();
    std::unique_ptr<DaemonProcess> tamsel = StartDebugTamsel((*silent)->Address());
    ASSERT_TRUE(tamsel);
    ASSERT_TRUE((*silent)->WaitForClient(kPatience)) << tamsel->Output();
    auto owner = client_->Call({}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", {bus::Value(user::kBusName)}});
    ASSERT_TRUE(owner.has_value()) << owner.error().Text();
    EXPECT_EQ(*owner, std::vector<bus::Value>{bus::Value(false)}) << "calls taken before the poller listens";

    ASSERT_TRUE(tamsel->Signal(signal).has_value());
    EXPECT_EQ(tamsel->Wait(kPatience), std::optional<int>(0)) << tamsel->Output();
    const std::string out = tamsel->Output();
    EXPECT_THAT(out, HasSubstr("level=INFO msg=\"shutting down\"\n"));
    EXPECT_THAT(out, Not(HasSubstr("os interface unavailable"))) << "it waited for the system bus";
    EXPECT_THAT(out, Not(HasSubstr("tamsel online")));
  }
}

// --- start-up helpers --------------------------------------------------------------------

TEST(TamselStartupTest, AnyNonEmptyDebugVariableTurnsOnDebugLines) {
  const std::map<std::string, base::LogLevel> cases = {
      {"", base::LogLevel::kInfo}, {"0", base::LogLevel::kDebug}, {"1", base::LogLevel::kDebug},
      {"false", base::LogLevel::kDebug}};
  for (const auto& [value, want] : cases) {
    auto getenv = [&](const char* name) { return std::string(name) == "TAMSEL_DEBUG" ? value : std::string(); };
    EXPECT_EQ(LogThreshold(getenv), want) << "TAMSEL_DEBUG=" << value;
  }
}

TEST(TamselStartupTest, PollerIsDisabledUnlessTheIntervalIsAPositiveDuration) {
  const std::map<std::string, bool> disabled = {
      {"0s", true},  {"-1h", true},   {"", true},     {"daily", true}, {"0", true},     {"inf", true},
      {"24h", false}, {"1h30m", false}, {"1.5h", false}, {"5\xC2\xB5s", false}, {"+10m", false}};
  for (const auto& [interval, want] : disabled) {
    storeapi::DaemonSettings settings = storeapi::DefaultDaemonSettings();
    settings.Poller.Interval = interval;
    EXPECT_EQ(!poller::PollerInterval(settings).has_value(), want) << "interval " << interval;
    if (!want) continue;
    // Disabled: one info line and nothing else.
    std::vector<std::string> lines;
    base::Logger logger(base::LogLevel::kDebug, [&](std::string_view line) { lines.emplace_back(line); });
    service::Operations ops(nullptr, nullptr);
    service::Store store("user", &ops, nullptr, nullptr, &logger, settings);
    StartPoller({}, logger, store, settings);
    ASSERT_EQ(lines.size(), 1u) << "interval " << interval;
    EXPECT_NE(lines[0].find("level=INFO msg=\"poller disabled\"\n"), std::string::npos) << lines[0];
  }
}

TEST_F(TamselTest, WhatACrashLeftIsClearedBeforeTheStoreServes) {
  // An install that a crash ended while it downloaded: its staging file and
  // the journal step naming it; and an extraction directory of that run.
  const std::string data = Home() + "/data";
  const std::string staging = data + "/AppImages/Demo.AppImage.tmp";
  const std::string extract = Home() + "/tmp/quillmoor-appimage-extract-Crash1";
  std::filesystem::create_directories(data + "/AppImages");
  std::filesystem::create_directories(extract + "/squashfs-root");
  std::ofstream(staging) << "half a download";
  {
    auto db = storage::Open(data + "/quillmoor-store/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(appimage::CreateSchema(**db));
    appimage::Journal journal(**db, "Demo");
    appimage::JournalStep step{.kind = appimage::JournalStep::Kind::kWrote, .path = staging};
    ASSERT_TRUE(journal.Add(step));
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), testing_support::kNobodyUid, testing_support::kNobodyGid), 0);
  }

  std::vector<std::string> env = Env();
  env.push_back("TMPDIR=" + Home() + "/tmp");
  auto tamsel = DaemonProcess::Start({testing_support::AsNobody({TAMSEL_BINARY}), env});
  ASSERT_TRUE(tamsel) << tamsel.error().Text();
  ASSERT_TRUE((*tamsel)->WaitForOutput("tamsel online", kPatience)) << (*tamsel)->Output();
  const std::string out = (*tamsel)->Output();
  EXPECT_LT(Find(out, "level=INFO msg=\"appimage recovery\" undone=1 finished=0 extraction_dirs=1\n"),
            Find(out, "msg=\"tamsel online\""));
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(std::filesystem::exists(extract));
}

}  // namespace
}  // namespace tamsel
