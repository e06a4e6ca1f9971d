// The build's install rule, run into a temporary prefix, and the files it
// installs checked by their own tools: the bus policy in force on a private
// system bus, the polkit actions and the units.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/bus/connection.h"
#include "testing/command.h"
#include "testing/daemon_process.h"
#include "testing/patience.h"
#include "testing/private_bus.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::RunCommand;

constexpr const char* kSystemName = "io.quillmoor.Store.System";

#ifdef STORE_HAS_TAMSEL
constexpr bool kHasTamsel = true;
#else
constexpr bool kHasTamsel = false;
#endif
#ifdef STORE_HAS_BROCKHOLD
constexpr bool kHasBrockhold = true;
#else
constexpr bool kHasBrockhold = false;
#endif

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool OnPath(const std::string& program) {
  auto found = RunCommand({"sh", "-c", "command -v \"$0\"", program});
  return found && found->exit_code == 0;
}

// The lines of an ini-style file, to look for "Key=value" lines.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// busctl run as the unprivileged user 65534. A call may start a daemon, which
// can take a while on a loaded machine: busctl waits for as long as the bus does.
testing_support::CommandResult BusctlAsNobody(const std::string& address, std::vector<std::string> args) {
  std::vector<std::string> argv = {"busctl", "--address=" + address, "--timeout=120"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = RunCommand(testing_support::AsNobody(std::move(argv)), {}, std::chrono::seconds(150));
  if (!ran) return {.exit_code = -1, .output = ran.error().Text()};
  return *ran;
}

class InstalledFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {STORE_SYSTEMD_SYSTEM_UNIT_DIR, STORE_SYSTEMD_USER_UNIT_DIR}) {
      // An absolute unit directory would install outside the temporary prefix.
      if (std::filesystem::path(dir).is_absolute()) GTEST_SKIP() << "unit directory " << dir << " is absolute";
    }
    auto dir = testing_support::OwnedTempDir::Create(::getuid(), ::getgid());
    ASSERT_TRUE(dir) << dir.error().Text();
    root_ = std::move(*dir);
    // A bus running as another user reads the installed files.
    ::chmod(root_->Path().c_str(), 0755);
    prefix_ = root_->Path() + "/usr";
    auto installed = RunCommand({CMAKE_PROGRAM, "--install", STORE_BUILD_DIR, "--prefix", prefix_}, {"DESTDIR="},
                                std::chrono::seconds(60));
    ASSERT_TRUE(installed) << installed.error().Text();
    ASSERT_EQ(installed->exit_code, 0) << installed->output;
  }

  std::string Installed(const std::string& relative) const { return prefix_ + "/" + relative; }
  std::string Program(const std::string& name) const { return Installed(std::string(STORE_LIBEXECDIR) + "/" + name); }
  std::string BusPolicy() const { return Installed(std::string(STORE_DATADIR) + "/dbus-1/system.d/" + kSystemName + ".conf"); }
  std::string PolkitActions() const {
    return Installed(std::string(STORE_DATADIR) + "/polkit-1/actions/io.quillmoor.store.policy");
  }
  std::string SystemActivation() const {
    return Installed(std::string(STORE_DATADIR) + "/dbus-1/system-services/" + kSystemName + ".service");
  }
  std::string UserActivation() const {
    return Installed(std::string(STORE_DATADIR) + "/dbus-1/services/io.quillmoor.Store.User.service");
  }
  std::string SystemUnit() const { return Installed(std::string(STORE_SYSTEMD_SYSTEM_UNIT_DIR) + "/brockhold.service"); }
  std::string UserUnit() const { return Installed(std::string(STORE_SYSTEMD_USER_UNIT_DIR) + "/tamsel.service"); }

  std::unique_ptr<testing_support::OwnedTempDir> root_;
  std::string prefix_;
};

TEST_F(InstalledFilesTest, EveryFileLandsInItsPlaceAndNamesTheInstalledPrograms) {
  for (const std::string& file :
       {BusPolicy(), PolkitActions(), SystemActivation(), UserActivation(), SystemUnit(), UserUnit()}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  }
  struct Built {
    std::string name;
    bool built;
  };
  for (const Built& p : {Built{"tamsel", kHasTamsel}, Built{"brockhold", kHasBrockhold}}) {
    if (!p.built) continue;
    EXPECT_EQ(::access(Program(p.name).c_str(), X_OK), 0) << p.name << " is not installed as a program";
  }

  using ::testing::Contains;
  EXPECT_THAT(Lines(SystemActivation()), Contains("Name=io.quillmoor.Store.System"));
  EXPECT_THAT(Lines(SystemActivation()), Contains("Exec=" + Program("brockhold")));
  EXPECT_THAT(Lines(SystemActivation()), Contains("User=root"));
  EXPECT_THAT(Lines(SystemActivation()), Contains("SystemdService=brockhold.service"));
  EXPECT_THAT(Lines(UserActivation()), Contains("Name=io.quillmoor.Store.User"));
  EXPECT_THAT(Lines(UserActivation()), Contains("Exec=" + Program("tamsel")));
  EXPECT_THAT(Lines(UserActivation()), Contains("SystemdService=tamsel.service"));

  EXPECT_THAT(Lines(SystemUnit()), Contains("ExecStart=" + Program("brockhold")));
  EXPECT_THAT(Lines(SystemUnit()), Contains("BusName=io.quillmoor.Store.System"));
  // The temporary sweep works only in a private /tmp.
  EXPECT_THAT(Lines(SystemUnit()), Contains("PrivateTmp=yes"));
  EXPECT_THAT(Lines(UserUnit()), Contains("ExecStart=" + Program("tamsel")));
  EXPECT_THAT(Lines(UserUnit()), Contains("BusName=io.quillmoor.Store.User"));
  // Both daemons exit with a failure when they lose the bus, for the service manager to start them again.
  for (const std::string& unit : {SystemUnit(), UserUnit()}) {
    EXPECT_THAT(Lines(unit), Contains("Restart=on-failure")) << unit;
    EXPECT_THAT(Lines(unit), Contains("RestartSec=2")) << unit;
  }
}

TEST_F(InstalledFilesTest, TheXmlFilesAreWellFormedAndThePolkitActionsAskForAnAdministrator) {
  if (!OnPath("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  for (const std::string& file : {BusPolicy(), PolkitActions()}) {
    auto checked = RunCommand({"xmllint", "--noout", "--nonet", file});
    ASSERT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(checked->exit_code, 0) << file << ": " << checked->output;
  }
  for (const std::string action : {"io.quillmoor.store.manage-system", "io.quillmoor.store.manage-os"}) {
    for (const std::string answer : {"allow_any", "allow_inactive", "allow_active"}) {
      const std::string xpath = "string(/policyconfig/action[@id='" + action + "']/defaults/" + answer + ")";
      auto value = RunCommand({"xmllint", "--nonet", "--xpath", xpath, PolkitActions()});
      ASSERT_TRUE(value) << value.error().Text();
      EXPECT_EQ(value->output, "auth_admin_keep\n") << action << " " << answer;
    }
  }
}

TEST_F(InstalledFilesTest, TheUnitsPassSystemdsOwnCheck) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The user manager's check needs a runtime directory of its own.
  auto runtime = testing_support::OwnedTempDir::Create(::getuid(), ::getgid());
  ASSERT_TRUE(runtime) << runtime.error().Text();
  struct Unit {
    std::string path;
    std::vector<std::string> scope;
    bool program_built;
  };
  for (const Unit& unit : {Unit{SystemUnit(), {}, kHasBrockhold}, Unit{UserUnit(), {"--user"}, kHasTamsel}}) {
    // systemd refuses a unit whose program is missing.
    if (!unit.program_built) continue;
    std::vector<std::string> argv = {"systemd-analyze"};
    argv.insert(argv.end(), unit.scope.begin(), unit.scope.end());
    argv.insert(argv.end(), {"verify", "--man=no", unit.path});
    auto verified = RunCommand(argv, {"XDG_RUNTIME_DIR=" + (*runtime)->Path(), "SYSTEMD_LOG_COLOR=0"});
    ASSERT_TRUE(verified) << verified.error().Text();
    EXPECT_EQ(verified->exit_code, 0) << unit.path << ": " << verified->output;
    // Unknown keys are only warnings; take any complaint as a failure.
    EXPECT_THAT(verified->output, IsEmpty()) << unit.path;
  }
}

// --- activation on a private session bus ----------------------------------------------

TEST_F(InstalledFilesTest, TheSessionBusStartsTamselOnItsFirstCall) {
  if (!kHasTamsel) GTEST_SKIP() << "tamsel is not built";
  if (!OnPath("busctl")) GTEST_SKIP() << "busctl is not installed";
  // The bus runs as the unprivileged user (tamsel refuses root) and hands its
  // environment to what it starts: a home of that user's own.
  auto home = testing_support::OwnedTempDir::Create();
  ASSERT_TRUE(home) << home.error().Text();
  const std::string h = (*home)->Path();
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"HOME", h},
                                                        {"XDG_DATA_HOME", h + "/.local/share"},
                                                        {"XDG_CONFIG_HOME", h + "/.config"},
                                                        {"XDG_CACHE_HOME", h + "/.cache"},
                                                        {"TMPDIR", h},
                                                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + h + "/no-system-bus"}}) {
    env.push_back(std::make_unique<testing_support::ScopedEnv>(name, value.c_str()));
  }
  const std::string services = Installed(std::string(STORE_DATADIR) + "/dbus-1/services");
  auto bus = testing_support::PrivateBus::Start(
      {.type = testing_support::BusType::kSession,
       .extra_config = "<user>65534</user>\n<servicedir>" + services + "</servicedir>\n"
                       "<limit name=\"service_start_timeout\">120000</limit>"});
  env.clear();
  ASSERT_TRUE(bus) << bus.error().Text();

  // The very call that makes the bus start tamsel is answered.
  const testing_support::CommandResult reply = BusctlAsNobody(
      (*bus)->Address(), {"call", "io.quillmoor.Store.User", "/io/quillmoor/Store/User", "io.quillmoor.Store.User", "Ping"});
  EXPECT_EQ(reply.output, "s \"pong\"\n");
  EXPECT_THAT(ReadFile((*bus)->Directory() + "/daemon.log"),
              HasSubstr("Successfully activated service 'io.quillmoor.Store.User'"));
}

// --- the bus policy on a private system bus ----------------------------------------

// What a system bus denies unless a service's policy allows it (the shape of
// the system bus's own configuration), then the installed policy.
std::string SystemBusConfig(const std::string& policy_file) {
  return R"(
  <policy context="default">
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>)" + policy_file +
         "</include>\n";
}

TEST_F(InstalledFilesTest, OnlyRootMayOwnTheSystemNameAndAnyUserMayCallIt) {
  if (!OnPath("busctl")) GTEST_SKIP() << "busctl is not installed";
  auto bus = testing_support::PrivateBus::Start({.type = testing_support::BusType::kSystem,
                                                 .extra_config = SystemBusConfig(BusPolicy())});
  ASSERT_TRUE(bus) << bus.error().Text();
  const std::string address = (*bus)->Address();

  // An ordinary user may talk to the bus itself, but not take the name.
  const auto bus_id =
      BusctlAsNobody(address, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"});
  EXPECT_EQ(bus_id.exit_code, 0) << bus_id.output;
  const auto stolen = BusctlAsNobody(address, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName", "su", kSystemName, "4"});
  EXPECT_NE(stolen.exit_code, 0) << stolen.output;
  EXPECT_THAT(stolen.output, HasSubstr("Access denied"));

  // Root (this test) may, and no other name besides.
  auto conn = bus::Connection::Open(address);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto owned = (*conn)->RequestName(kSystemName, bus::kNameFlagDoNotQueue);
  ASSERT_TRUE(owned) << owned.error().Text();
  EXPECT_EQ(*owned, bus::kRequestNamePrimaryOwner);
  EXPECT_FALSE((*conn)->RequestName("io.quillmoor.Store.Other", bus::kNameFlagDoNotQueue));

  auto pong = [](const bus::Message&) -> base::Result<std::vector<bus::Value>> {
    return std::vector<bus::Value>{bus::Value("pong")};
  };
  ASSERT_TRUE((*conn)->Export("/io/quillmoor/Store/System", "io.quillmoor.Store.System", {{"Ping", "", "s", pong}}));
  ASSERT_TRUE((*conn)->Export("/io/quillmoor/Store/System", "org.example.Unlisted", {{"Ping", "", "s", pong}}));
  ASSERT_TRUE(
      (*conn)->Export("/io/quillmoor/Store/System/OS", "io.quillmoor.Store.System.OS", {{"Ping", "", "s", pong}}));

  // An ordinary user reaches both objects, their introspection and Peer...
  struct Call {
    std::string path;
    std::string interface;
    std::string member;
  };
  for (const Call& c : {Call{"/io/quillmoor/Store/System", "io.quillmoor.Store.System", "Ping"},
                        Call{"/io/quillmoor/Store/System/OS", "io.quillmoor.Store.System.OS", "Ping"}}) {
    const auto reply = BusctlAsNobody(address, {"call", kSystemName, c.path, c.interface, c.member});
    EXPECT_EQ(reply.exit_code, 0) << c.interface << ": " << reply.output;
    EXPECT_EQ(reply.output, "s \"pong\"\n") << c.interface;
  }
  for (const Call& c : {Call{"/io/quillmoor/Store/System", "org.freedesktop.DBus.Introspectable", "Introspect"},
                        Call{"/io/quillmoor/Store/System/OS", "org.freedesktop.DBus.Peer", "Ping"}}) {
    const auto reply = BusctlAsNobody(address, {"call", kSystemName, c.path, c.interface, c.member});
    EXPECT_EQ(reply.exit_code, 0) << c.interface << ": " << reply.output;
  }
  // ...but no interface the policy does not list: the system bus's defaults are in force.
  const auto unlisted =
      BusctlAsNobody(address, {"call", kSystemName, "/io/quillmoor/Store/System", "org.example.Unlisted", "Ping"});
  EXPECT_NE(unlisted.exit_code, 0) << unlisted.output;
  EXPECT_THAT(unlisted.output, HasSubstr("Access denied"));
}

// Sends an "OperationCompleted" signal from `path` on `interface` as the
// unprivileged user 65534, then makes a call on the same connection: once it
// is answered, the bus has dealt with the signal.
testing_support::CommandResult ForgeAsNobody(const std::string& address, const std::string& path,
                                             const std::string& interface) {
  const std::string script = R"(
import sys, dbus
conn = dbus.bus.BusConnection(sys.argv[1])
signal = dbus.lowlevel.SignalMessage(sys.argv[2], sys.argv[3], "OperationCompleted")
signal.append("forged", True, "")
conn.send_message(signal)
conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", "", [])
)";
  auto ran = RunCommand(testing_support::AsNobody({"/usr/bin/python3", "-c", script, address, path, interface}), {},
                        testing_support::kPatience);
  if (!ran) return {.exit_code = -1, .output = ran.error().Text()};
  return *ran;
}

// Clients follow operations by the daemon's signals, matched by interface:
// another user's forged "OperationCompleted" must never reach them.
TEST_F(InstalledFilesTest, OnlyRootMaySendSignalsOnTheDaemonsInterfaces) {
  auto bus = testing_support::PrivateBus::Start({.type = testing_support::BusType::kSystem,
                                                 .extra_config = SystemBusConfig(BusPolicy())});
  ASSERT_TRUE(bus) << bus.error().Text();
  const std::string address = (*bus)->Address();
  auto client = bus::Connection::Open(address);
  ASSERT_TRUE(client) << client.error().Text();
  auto root = bus::Connection::Open(address);
  ASSERT_TRUE(root) << root.error().Text();

  struct Object {
    std::string path;
    std::string interface;
  };
  for (const Object& o : {Object{"/io/quillmoor/Store/System", "io.quillmoor.Store.System"},
                          Object{"/io/quillmoor/Store/System/OS", "io.quillmoor.Store.System.OS"}}) {
    auto queue = std::make_shared<bus::SignalQueue>(16);
    auto match = (*client)->AddMatch({.interface = o.interface}, queue);
    ASSERT_TRUE(match) << match.error().Text();

    const auto forged = ForgeAsNobody(address, o.path, o.interface);
    ASSERT_EQ(forged.exit_code, 0) << forged.output;
    // Root's signal leaves after the bus has dealt with the forged one, so it comes first only when that was refused.
    ASSERT_TRUE((*root)->Emit(o.path, o.interface, "OperationCompleted",
                              {bus::Value("genuine"), bus::Value(true), bus::Value("")}));
    std::optional<bus::Message> first = queue->PopFor(testing_support::kPatience);
    ASSERT_TRUE(first.has_value()) << o.interface;
    EXPECT_EQ(first->sender, (*root)->UniqueName()) << o.interface;
    ASSERT_FALSE(first->args.empty());
    EXPECT_EQ(first->args[0], bus::Value("genuine")) << o.interface;
    ASSERT_TRUE((*client)->RemoveMatch(*match));
  }
}

}  // namespace
