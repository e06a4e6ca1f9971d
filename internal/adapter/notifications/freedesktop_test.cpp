// The notification client against python-dbusmock's notification service on
// a private session bus.
#include "internal/adapter/notifications/freedesktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/adapter/notifications/update_test_util.h"
#include "internal/platform/process.h"
#include "internal/platform/process_slots.h"
#include "pkg/bus/errors.h"
#include "testing/poller_dbusmock.h"
#include "testing/private_bus.h"

namespace notifications {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each test gets its own bus, mock service and directory. The client talks through conn_, while
// the test reads the recorded calls through test_conn_, so the two are different peers on the bus.
// SetUp leaves client_ empty: a test calls StartClient itself, once whatever must exist beforehand
// is in place.
class FreedesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    auto mock = testing_support::DBusMock::StartTemplate(*bus_, "notification_daemon", kServiceName);
    ASSERT_TRUE(mock.has_value()) << mock.error().Text();
    mock_ = std::move(*mock);
    auto c = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn_ = *c;
    auto t = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    test_conn_ = *t;

    // A stand-in store application that notes each start.
    dir_ = std::filesystem::temp_directory_path() / ("freedesktop-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Each run appends one line to "starts", so the number of lines is the number of starts.
    std::ofstream(dir_ / "quillmoor-store") << "#!/bin/sh\necho started >> '" << (dir_ / "starts").string() << "'\n";
    std::filesystem::permissions(dir_ / "quillmoor-store", std::filesystem::perms::owner_all);
    // The test's directory comes first in PATH, so the bare name "quillmoor-store" finds this
    // script before an installed program of that name.
    path_ = std::make_unique<testing_support::ScopedEnv>("PATH", (dir_.string() + ":" + std::getenv("PATH")).c_str());
  }
  void TearDown() override {
    // The client goes before its connection is closed, because its watcher thread works on that
    // connection and writes to the log.
    client_.reset();
    // A failed assertion in SetUp skips the test body but not TearDown, so either connection may
    // still be null here.
    if (conn_) (void)conn_->Close();
    if (test_conn_) (void)test_conn_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The client keeps only a pointer to logger_, which therefore has to outlive it.
  void StartClient(std::string launch = "quillmoor-store", std::string desktop_id = "io.quillmoor.Store") {
    client_ = Freedesktop::NewOn(conn_, {"Quillmoor Store", std::move(desktop_id), std::move(launch), &logger_});
  }

  // One argument list per recorded call, in call order. A failed lookup is noted as a test failure
  // and yields an empty list; ASSERT cannot be used here because the function returns a value.
  std::vector<std::vector<bus::Value>> Calls(const std::string& method) {
    auto calls = testing_support::MockCalls(*test_conn_, kServiceName, kObjectPath, method);
    EXPECT_TRUE(calls.has_value()) << calls.error().Text();
    return calls.value_or(std::vector<std::vector<bus::Value>>{});
  }

  // The mock itself sends the signal, so its sender is the owner of the service name and the
  // client hears it. A failed ASSERT leaves only this helper, not the calling test.
  void Click(std::uint32_t id, const std::string& action) {
    ASSERT_TRUE(testing_support::MockEmit(*test_conn_, kServiceName, kObjectPath, kInterface, "ActionInvoked", "us",
                                          {bus::Value(id), bus::Value(action)})
                    .has_value());
  }

  // Before the first start the file does not exist, the stream reads nothing and the count is 0.
  int Starts() {
    std::ifstream in(dir_ / "starts");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Waits for `done`; gives up only after a minute.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
  }
  // Returns a copy taken under the lock, since the client's thread may append to log_ at the same
  // time.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::DBusMock> mock_;
  std::shared_ptr<bus::Connection> conn_, test_conn_;
  std::filesystem::path dir_;
  std::unique_ptr<testing_support::ScopedEnv> path_;
  std::mutex log_mu_;
  std::string log_;
  // The sink uses log_mu_ and log_, so both are declared before the logger.
  base::Logger logger_{base::LogLevel::kDebug, [this](std::string_view line) {
                         std::lock_guard lock(log_mu_);
                         log_ += line;
                       }};
  // Declared last and so destroyed first, while the logger and the connection it uses still exist.
  std::unique_ptr<Freedesktop> client_;
};

TEST_F(FreedesktopTest, NotifiesReplacesAndClosesWithTheExactArguments) {
  StartClient();
  auto none = client_->NotifyUpdates({}, "user", {}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  auto nothing = client_->NotifyOS({}, storeapi::OSStatus{}, 0);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, 0u);
  EXPECT_TRUE(Calls("Notify").empty()) << "no call for nothing to tell";

  auto id = client_->NotifyUpdates({}, "user", {Update("flatpak", "Editor", "2.0")}, 0);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, 1u);
  storeapi::OSStatus status;
  status.UpdateAvailable = true;
  status.AvailableVersion = "42.1";
  // No notice 7 was shown before; the value only has to travel through as the id to replace and
  // come back as the result.
  auto os_id = client_->NotifyOS({}, status, 7);
  ASSERT_TRUE(os_id.has_value()) << os_id.error().Text();
  EXPECT_EQ(*os_id, 7u) << "the service keeps the replaced id";

  const auto notify = Calls("Notify");
  ASSERT_EQ(notify.size(), 2u);
  // The single hint is a dictionary entry from a string to a variant holding a string.
  const bus::Value hints(bus::Dict{"s", "v", {{bus::Value("desktop-entry"), bus::Value(bus::Variant(bus::Value("io.quillmoor.Store")))}}});
  // The arguments in the order of the Notify call: application name, replaced id, icon, summary,
  // body, actions, hints and timeout. The timeout -1 leaves the expiry to the service. The body
  // starts with a line break because one precedes each backend's heading.
  const std::vector<bus::Value> want_updates = {
      bus::Value("Quillmoor Store"), bus::Value(uint32_t{0}), bus::Value("system-software-update"),
      bus::Value("1 update available"), bus::Value("\n<b>flatpak</b>: 1\n  \u2022 Editor \u2192 2.0"),
      bus::StringArray({"default", "Open"}), hints, bus::Value(int32_t{-1})};
  EXPECT_EQ(notify[0], want_updates);
  EXPECT_EQ(notify[1][1], bus::Value(uint32_t{7}));
  EXPECT_EQ(notify[1][3], bus::Value("System update available"));
  EXPECT_EQ(notify[1][4], bus::Value("quillmoorOS 42.1 is available."));

  ASSERT_TRUE(client_->Close({}, 0).has_value());
  EXPECT_TRUE(Calls("CloseNotification").empty()) << "id 0 closes nothing";
  ASSERT_TRUE(client_->Close({}, 1).has_value());
  const auto closes = Calls("CloseNotification");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(bus::ToText(closes[0][0]), "1") << "the mock declares its argument as signed and logs it so";
}

TEST_F(FreedesktopTest, WithoutDesktopIdTheHintsAreEmpty) {
  StartClient("quillmoor-store", "");
  ASSERT_TRUE(client_->NotifyUpdates({}, "user", {Update("nix", "hello", "")}, 0).has_value());
  const auto notify = Calls("Notify");
  ASSERT_EQ(notify.size(), 1u);
  // Argument 6 holds the hints. It stays a dictionary from strings to variants, with no entries,
  // so the call keeps its signature.
  EXPECT_EQ(notify[0][6], bus::Value(bus::Dict{"s", "v", {}}));
}

TEST_F(FreedesktopTest, FailuresAndCancellationsAreWrapped) {
  StartClient();
  mock_.reset();  // no notification service any more
  auto r = client_->NotifyUpdates({}, "user", {Update("nix", "hello", "")}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("notify: "));
  std::stop_source stopped;
  // The stop is requested before the call. The service is gone as well, yet the error has to be
  // the cancellation and not the missing service.
  stopped.request_stop();
  storeapi::OSStatus status;
  // Without an available update NotifyOS would return 0 before reaching the bus, and there would
  // be no failure to wrap.
  status.UpdateAvailable = true;
  auto os = client_->NotifyOS(stopped.get_token(), status, 0);
  ASSERT_FALSE(os.has_value());
  EXPECT_THAT(os.error().Text(), ::testing::StartsWith("notify os: "));
  EXPECT_TRUE(os.error().Is(bus::ErrCanceled)) << "the cancellation stays the cause";
  // Any id but 0 will do, as 0 returns successfully without a call.
  auto closed = client_->Close({}, 3);
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(), ::testing::StartsWith("close notification: "));
}

TEST_F(FreedesktopTest, AClickOnOurNoticeStartsTheStoreOncePerClick) {
  StartClient();
  auto id = client_->NotifyUpdates({}, "user", {Update("flatpak", "Editor", "2.0")}, 0);
  ASSERT_TRUE(id.has_value()) << id.error().Text();

  // None of these may start anything: a forged click from another peer, a
  // click on another application's notice, another action.
  ASSERT_TRUE(test_conn_->Emit(kObjectPath, kInterface, "ActionInvoked", {bus::Value(*id), bus::Value("default")})
                  .has_value());
  // Sends the forged signal off before the mock is asked for the genuine ones, so it is not still
  // queued when the starts are counted.
  ASSERT_TRUE(test_conn_->Flush().has_value());
  Click(*id + 100, "default");
  Click(*id, "snooze");
  Click(*id, "default");
  Click(*id, "default");
  // Of the five signals only the last two count: right sender, right id and the "default" action.
  // The wait ends at two starts, and the pause after it gives a wrongful third one time to show up
  // before the exact comparison.
  ASSERT_TRUE(Eventually([&] { return Starts() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Starts(), 2);
}

TEST_F(FreedesktopTest, WithoutAProgramClicksDoNothingButNoticesAreShown) {
  StartClient("");
  auto id = client_->NotifyUpdates({}, "user", {Update("flatpak", "Editor", "2.0")}, 0);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Click(*id, "default");
  // A start that must not happen cannot be waited for, so the test pauses for a fixed time and
  // then counts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Starts(), 0);
}

TEST_F(FreedesktopTest, AStoreThatCannotStartIsLogged) {
  StartClient("quillmoor-store-missing");
  auto id = client_->NotifyUpdates({}, "user", {Update("flatpak", "Editor", "2.0")}, 0);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Click(*id, "default");
  // The click is handled on another thread, so the warning arrives some time after Click returns.
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }));
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"launch store from notification failed\" "
                               "cmd=quillmoor-store-missing error="));
}

// Fields of /proc/<pid>/stat: the process, and after its command name its
// state, parent, group and session.
struct ProcessIds {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};
// Nothing is returned when the text has no closing parenthesis or one of the fields after it does
// not parse.
std::optional<ProcessIds> ReadProcessIds(const std::filesystem::path& stat_copy) {
  std::ifstream in(stat_copy);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the last ")" ends it. In "12 (a)
  // b) S 1 12 12" the fields begin at " S 1 12 12": state S, parent 1, group 12, session 12. The
  // process id stands before the name and is read from the start of the text.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessIds ids;
  std::istringstream(text) >> ids.pid;
  std::istringstream fields(text.substr(close + 1));
  char state = 0;
  if (!(fields >> state >> ids.parent >> ids.group >> ids.session)) return std::nullopt;
  return ids;
}

TEST_F(FreedesktopTest, TheStoreStartsAtOnceInASessionOfItsOwnWhileEveryToolSlotIsTaken) {
  // A store application that copies its own process record, then stays.
  const std::filesystem::path record = dir_ / "store-stat";
  // Replaces the script from SetUp and keeps its permissions. The record is written under another
  // name and then moved, so once "store-stat" exists it is complete. The exec keeps the shell's
  // process id, which makes the recorded id that of the lasting sleep.
  std::ofstream(dir_ / "quillmoor-store") << "#!/bin/sh\ncat /proc/$$/stat > '" << (dir_ / "partial").string()
                                          << "'\nmv '" << (dir_ / "partial").string() << "' '" << record.string()
                                          << "'\nexec sleep 600\n";
  // Tools that take every slot of the daemon's child bound until the test ends.
  std::stop_source tools_stop;
  std::vector<std::thread> tools;
  for (std::size_t i = 0; i < platform::kMaxConcurrentProcesses; ++i) {
    const std::string marker = (dir_ / ("tool-" + std::to_string(i))).string();
    // Each thread stays in Run with its child until the stop is requested. The marker path reaches
    // the shell as $0, and the shell creates that file once it runs.
    tools.emplace_back([&tools_stop, marker] {
      (void)platform::Run({.program = "sh", .args = {"-c", "touch \"$0\"; exec sleep 600", marker}},
                          tools_stop.get_token());
    });
  }
  // Destroying a joinable std::thread ends the whole program, so a failed ASSERT must not return
  // past the tools. This guard is declared after both objects it refers to and therefore runs
  // before they are destroyed.
  struct StopTools {
    std::stop_source& stop;
    std::vector<std::thread>& threads;
    ~StopTools() {
      stop.request_stop();
      for (auto& t : threads) t.join();
    }
  } stop_tools{tools_stop, tools};
  // Every marker present means every slot has a running child; only then does the click prove that
  // the store needs none.
  ASSERT_TRUE(Eventually([&] {
    for (std::size_t i = 0; i < platform::kMaxConcurrentProcesses; ++i) {
      if (!std::filesystem::exists(dir_ / ("tool-" + std::to_string(i)))) return false;
    }
    return true;
  }));

  // The user's service manager, asked to give the store a scope of its own.
  std::mutex units_mu;
  std::vector<bus::Message> units;
  auto manager = bus::Connection::Open(bus_->Address());
  ASSERT_TRUE(manager.has_value()) << manager.error().Text();
  // The handler keeps each request for the checks below and answers with a job path. It refers to
  // local variables, hence the lock and the Close once the checks are done. The object is exported
  // before the name is requested, so whoever finds the name finds the method too.
  ASSERT_TRUE((*manager)->Export(kSystemdPath, kSystemdManager,
                                 {{"StartTransientUnit", "ssa(sv)a(sa(sv))", "o",
                                   [&](const bus::Message& call) -> base::Result<std::vector<bus::Value>> {
                                     std::lock_guard lock(units_mu);
                                     units.push_back(call);
                                     return std::vector<bus::Value>{bus::Value(bus::ObjectPath{"/job/1"})};
                                   }}}));
  ASSERT_EQ((*manager)->RequestName(kSystemdName, bus::kNameFlagDoNotQueue), bus::kRequestNamePrimaryOwner);

  StartClient();
  auto id = client_->NotifyUpdates({}, "user", {Update("flatpak", "Editor", "2.0")}, 0);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Click(*id, "default");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(record); }));
  const std::optional<ProcessIds> ids = ReadProcessIds(record);
  ASSERT_TRUE(ids.has_value());
  // The record comes from the store and the scope request from the client, in no fixed order, so
  // each gets its own wait.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(units_mu);
    return !units.empty();
  }));
  {
    std::lock_guard lock(units_mu);
    ASSERT_EQ(units.size(), 1u);
    const std::vector<bus::Value>& args = units[0].args;
    // The id comes from the store's own record, so this shows that the scope is named after the
    // program itself and not after a process that helped to start it.
    EXPECT_EQ(args.at(0), bus::Value("app-quillmoor-store-" + std::to_string(ids->pid) + ".scope"));
    EXPECT_EQ(args.at(1), bus::Value("fail"));
    const bus::Value pids(bus::Array{"u", {bus::Value(static_cast<std::uint32_t>(ids->pid))}});
    // Argument 2 is the list of unit properties. Its first entry must be "PIDs" with a one-element
    // array of unsigned 32-bit ids.
    EXPECT_EQ(args.at(2).Get<bus::Array>()->items.at(0),
              bus::Value(bus::Struct{{bus::Value("PIDs"), bus::Value(bus::Variant(pids))}}));
  }
  (void)(*manager)->Close();
  EXPECT_NE(ids->session, ::getsid(0));
  // A group apart from the test's also lets the last line end the store without ending the test.
  EXPECT_NE(ids->group, ::getpgrp());
  EXPECT_NE(ids->parent, ::getpid());  // nobody's child here: the daemon never waits for it
  // The client goes, and the store stays in its session.
  client_.reset();
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(ids->pid, 0), 0);
  EXPECT_EQ(::getsid(ids->pid), ids->session);
  ::kill(-ids->group, SIGKILL);
}

TEST(FreedesktopSessionTest, NoSessionBusIsAnErrorOfItsOwn) {
  // No socket exists at this path, so connecting fails whether or not the machine running the test
  // has a session bus.
  testing_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto client = NewFreedesktop({"Quillmoor Store", "io.quillmoor.Store", "quillmoor-store", nullptr});
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().Text(), ::testing::StartsWith("session bus: "));
}

}  // namespace
}  // namespace notifications
