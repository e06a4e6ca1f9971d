// The per-user server on a private session bus, called by real clients:
// pkg/bus (sd-bus), busctl and dbus-send; over a fake facade and over Store.
#include "internal/adapter/dbus/user/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/providers.h"
#include "internal/adapter/dbus/user/fake_facade_test_util.h"
#include "internal/core/service/fake_backends_test_util.h"
#include "internal/core/service/operations.h"
#include "internal/core/service/store.h"
#include "pkg/bus/errors.h"
#include "pkg/storeapi/json.h"
#include "testing/command.h"
#include "testing/patience.h"
#include "testing/private_bus.h"

namespace user {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeFacade;

// Collects log lines.
class LogLines {
 public:
  // The sink captures this, so the object has to stay alive while anything logs through it. It may
  // run on the thread of whoever logs, hence the lock.
  base::Logger logger{base::LogLevel::kDebug, [this](std::string_view line) {
                        std::lock_guard lock(mu_);
                        lines_.emplace_back(line);
                      }};
  std::vector<std::string> Lines() const {
    // Copies under the lock, so a matcher works on a list that no longer changes.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs one private bus per test with two parties on it: client_, which plays the outside caller,
// and server_, which reaches the bus through the default connector. Calls therefore travel over
// the real bus even though both ends live in the test process.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    // The server's default connector finds the session bus through this variable, so it has to be
    // set before StartServer runs.
    env_ = std::make_unique<testing_support::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str());
    // The client opens a connection of its own by address, so it can still ask the bus questions
    // after the server has closed the server's connection.
    auto c = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = *c;
  }

  // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so either pointer may
  // still be null here.
  void TearDown() override {
    if (client_) (void)client_->Close();
    // Stopping here matters most for StoreServerTest: its members are destroyed before those of
    // this base class, so a server still running then would outlive the store it calls.
    if (server_) (void)server_->Stop();
  }

  // Takes the facade as a pointer and does not own it. An assertion that fails in here returns
  // from this helper only; the test body carries on after the call.
  void StartServer(port::StoreFacade* store) {
    server_ = std::make_unique<Server>(&log_.logger, store, &emitter_);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }

  // Addresses the server by its bus name, so the call also depends on Start having taken that
  // name.
  base::Result<std::vector<bus::Value>> Call(const std::string& member, std::vector<bus::Value> args = {},
                                             const std::string& interface = kInterface) {
    return client_->Call({}, bus::MethodCall{kBusName, kObjectPath, interface, member, std::move(args)});
  }
  // For members that answer exactly one string. A failed call or a reply of another shape is
  // reported as a test failure and gives "", so the test goes on to its next check.
  std::string Text(const std::string& member, std::vector<bus::Value> args = {}) {
    auto r = Call(member, std::move(args));
    if (!r) {
      ADD_FAILURE() << member << ": " << r.error().Text();
      return "";
    }
    if (r->size() != 1 || r->front().Get<std::string>() == nullptr) {
      ADD_FAILURE() << member << " did not answer one text";
      return "";
    }
    return *r->front().Get<std::string>();
  }
  // The error of a call that must fail: its D-Bus error name and text.
  std::pair<std::string, std::string> Error(const std::string& member, std::vector<bus::Value> args = {},
                                            const std::string& interface = kInterface) {
    // A call that succeeds is reported as a failure and gives a pair of empty strings.
    auto r = Call(member, std::move(args), interface);
    if (r) {
      ADD_FAILURE() << member << " succeeded";
      return {};
    }
    return {bus::ErrorName(r.error()), r.error().Text()};
  }

  // Members are destroyed in reverse order, so the server goes first and the bus last; the emitter
  // and the fake stay alive for the server that points to them.
  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  std::shared_ptr<bus::Connection> client_;
  LogLines log_;
  dbus::Emitter emitter_{kObjectPath, kInterface};
  // Outlives the server: TearDown stops the server before the members go.
  FakeFacade store_;
  std::unique_ptr<Server> server_;
};

// --- over a fake facade ----------------------------------------------------------------

TEST_F(ServerTest, EveryMemberAnswersWithItsWireTypes) {
  // Set before the server starts, because the fake's canned answers are read without a lock.
  store_.categories = {{"Graphics", 2, {"org.a", "org.b"}}};
  StartServer(&store_);

  struct Case {
    std::string member;
    std::vector<bus::Value> args;
    std::vector<bus::Value> reply;
  };
  const bus::Value op(FakeFacade::kOpID);
  // The rows run in order against one fake. The settings text expected from GetDaemonSettings is
  // computed while the table is built, before the SetDaemonSettings row runs. A member that
  // returns nothing has an empty reply list, which is not the same as one empty string.
  const std::vector<Case> cases = {
      {"Ping", {}, {bus::Value("pong")}},
      {"ListActiveOperations", {}, {bus::Value("[]")}},
      {"GetDaemonSettings", {}, {bus::Value(storeapi::Marshal(store_.settings))}},
      {"SetDaemonSettings", {bus::Value("{}")}, {}},
      {"AcceptNixLicense", {bus::Value(R"(["steam"])")}, {}},
      {"Search", {bus::Value("nothing matches")}, {bus::Value("null")}},
      {"SearchByCategory", {bus::Value("gui")}, {bus::Value("null")}},
      {"GetDetails", {bus::Value("org.a"), bus::Value("")}, {bus::Value("null")}},
      {"ListAddons", {bus::Value("org.a"), bus::Value("flatpak")}, {bus::Value("null")}},
      {"Install", {bus::Value("org.a"), bus::Value("")}, {op}},
      {"InstallFlatpakref", {bus::Value("[Flatpak Ref]\n")}, {op}},
      {"Uninstall", {bus::Value("org.a"), bus::Value("flatpak")}, {op}},
      {"InstallBatch", {bus::Value(R"(["a","b"])"), bus::Value("nix")}, {op}},
      {"UninstallBatch", {bus::Value(R"(["a"])"), bus::Value("nix")}, {op}},
      {"ApplyUpdateBatch", {bus::Value("null"), bus::Value("nix")}, {op}},
      {"CheckUpdates", {}, {bus::Value("null")}},
      {"ApplyUpdate", {bus::Value("org.a"), bus::Value("")}, {op}},
      {"ApplyAllUpdates", {}, {op}},
      {"ListInstalled", {}, {bus::Value("null")}},
      {"ListRepositories", {bus::Value("flatpak")}, {bus::Value("null")}},
      {"AddRepository", {bus::Value("flatpak"), bus::Value("beta"), bus::Value("https://x/beta")}, {bus::Value(true)}},
      {"RemoveRepository", {bus::Value("flatpak"), bus::Value("beta")}, {bus::Value(true)}},
      {"ListBackends", {}, {bus::Value("[]")}},
      {"ListCategories", {}, {bus::Value(R"([{"name":"Graphics","count":2,"apps":["org.a","org.b"]}])")}},
      {"Refresh", {}, {}},
      {"Clean", {}, {}},
      {"Reinstall", {bus::Value("org.a"), bus::Value("")}, {op}},
      {"GetPriority", {}, {bus::Value(storeapi::Marshal(store_.priority))}},
      {"SetPriority", {bus::Value("{}")}, {}},
      {"ResetPriority", {}, {}},
      {"SetAppImageUpdateSource", {bus::Value("app"), bus::Value(R"({"type":"zsync"})")}, {}},
      {"ClearAppImageUpdateSource", {bus::Value("app")}, {}},
      {"ListAppImageVersions", {bus::Value("app")}, {bus::Value("null")}},
      {"RollbackAppImage", {bus::Value("app"), bus::Value("")}, {}},
      {"ListLibrary", {}, {bus::Value("null")}},
      {"GetRecipe", {bus::Value("whatever")}, {bus::Value("{}")}},
  };
  // Ties the table to a fixed number of members, so a row that is dropped or added has to be
  // matched by a deliberate change here.
  ASSERT_EQ(cases.size(), 36u);
  for (const Case& c : cases) {
    auto r = Call(c.member, c.args);
    ASSERT_TRUE(r.has_value()) << c.member << ": " << r.error().Text();
    // Compares the whole reply, so an extra value or one of another D-Bus type fails as well.
    EXPECT_EQ(*r, c.reply) << c.member;
  }
}

TEST_F(ServerTest, FailuresAreErrorFailedWithTheirText) {
  // Makes each fallible facade call fail with the same text, which must reach the client with
  // nothing added to it.
  store_.failure = base::Error("backend unavailable: brew");
  StartServer(&store_);

  for (const std::string member : {"Refresh", "Clean", "ResetPriority", "GetPriority", "ApplyAllUpdates"}) {
    EXPECT_EQ(Error(member), std::make_pair(std::string(bus::kErrorFailed), std::string("backend unavailable: brew")))
        << member;
  }
  EXPECT_EQ(Error("Install", {bus::Value("x"), bus::Value("brew")}).second, "backend unavailable: brew");

  // With the switch off, an error can only come from the decoding of the arguments or from the bus
  // library.
  store_.failure.reset();
  // The text is valid JSON, but its element is a number and not a string, so decoding fails and
  // the facade is not called.
  auto [name, text] = Error("InstallBatch", {bus::Value("[1]"), bus::Value("")});
  EXPECT_EQ(name, bus::kErrorFailed);
  EXPECT_THAT(text, StartsWith("decode app ids: "));
  // The change is laid over the current settings, so the facade is asked for those before the text
  // is decoded; the wrong type then stops the call before anything is saved.
  EXPECT_THAT(Error("SetDaemonSettings", {bus::Value(R"({"os":{"check":"yes"}})")}).second,
              StartsWith("unmarshal daemon settings: "));
  EXPECT_THAT(Error("SetPriority", {bus::Value("[")}).second, StartsWith("unmarshal priority: "));
  EXPECT_FALSE(store_.saved_settings.has_value());
  EXPECT_FALSE(store_.saved_priority.has_value());
  // Five calls from the loop, one Install and one GetDaemonSettings make 7. The refused
  // InstallBatch and SetPriority leave no trace, which shows that they were decoded first.
  EXPECT_EQ(store_.Calls().size(), 7u);  // the five above, Install, and the GetDaemonSettings before decoding

  // The bus library's own errors for what has no handler.
  EXPECT_EQ(Error("NoSuchMember").first, bus::kErrorUnknownMethod);
  // Search takes one string: no argument at all and a number in its place are both refused by
  // signature.
  EXPECT_EQ(Error("Search", {}).first, bus::kErrorInvalidArgs);
  EXPECT_EQ(Error("Search", {bus::Value(uint32_t{1})}).first, bus::kErrorInvalidArgs);
  EXPECT_EQ(Error("Ping", {}, "io.quillmoor.Store.Other").first, bus::kErrorUnknownInterface);
  // Right name, interface and member, but another object path: the error names the object and not
  // the method.
  auto elsewhere = client_->Call({}, {kBusName, "/io/quillmoor/Store/Other", kInterface, "Ping", {}});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(bus::ErrorName(elsewhere.error()), bus::kErrorNoSuchObject);
}

// The store interface is served but does not appear in the document, so a client that relies on
// introspection does not find its methods there.
TEST_F(ServerTest, IntrospectionDescribesOnlyTheStandardInterfaces) {
  StartServer(&store_);
  auto r = Call("Introspect", {}, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The document is compared as one string, so a change in spacing or in the order of the
  // interfaces fails too.
  EXPECT_THAT(*r, ElementsAre(bus::Value(
                      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                      "<node name=\"/io/quillmoor/Store/User\">\n"
                      " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                      "  <method name=\"Introspect\">\n"
                      "   <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
                      "  </method>\n"
                      " </interface>\n"
                      " <interface name=\"org.freedesktop.DBus.Peer\">\n"
                      "  <method name=\"Ping\"/>\n"
                      "  <method name=\"GetMachineId\">\n"
                      "   <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
                      "  </method>\n"
                      " </interface>\n"
                      "</node>\n")));
  // The Peer interface is served beside the store's own Ping, which has the same member name and
  // answers "pong".
  EXPECT_TRUE(Call("Ping", {}, "org.freedesktop.DBus.Peer").has_value());
}

// Runs separate programs that use other D-Bus client code than pkg/bus, so a mistake shared by
// both ends of that library cannot hide.
TEST_F(ServerTest, CommandLineClientsSeeTheSameProtocol) {
  StartServer(&store_);
  const std::string address = "--address=" + bus_->Address();
  // Puts the fixed address, name, path and interface in front, so that a caller gives only the
  // member, its signature and the arguments. When the command cannot be run the default result is
  // returned and the checks that follow still report.
  auto busctl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"busctl", address, "call", kBusName, kObjectPath, kInterface};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing_support::RunCommand(argv);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : testing_support::CommandResult{};
  };

  auto ping = busctl({"Ping"});
  EXPECT_EQ(ping.exit_code, 0);
  // busctl prints the type signature of the reply in front of the value, so this line checks the
  // type as well.
  EXPECT_EQ(ping.output, "s \"pong\"\n");
  auto search = busctl({"Search", "s", "nothing"});
  EXPECT_EQ(search.output, "s \"null\"\n");
  auto backends = busctl({"ListBackends"});
  EXPECT_EQ(backends.output, "s \"[]\"\n");
  // The signature "sss" tells busctl to send the three words after it as strings.
  auto added = busctl({"AddRepository", "sss", "flatpak", "beta", "https://x"});
  EXPECT_EQ(added.output, "b true\n");
  // A D-Bus error makes busctl exit with a code other than 0 and print the error text, which the
  // captured output must contain.
  auto bad = busctl({"InstallBatch", "ss", "[1]", "nix"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_THAT(bad.output, HasSubstr("decode app ids: "));

  // dbus-send takes the type in front of each argument and the interface and member joined by a
  // dot.
  auto send = testing_support::RunCommand({"dbus-send", "--bus=" + bus_->Address(), "--print-reply",
                                           "--dest=io.quillmoor.Store.User", kObjectPath,
                                           "io.quillmoor.Store.User.GetRecipe", "string:x"});
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->exit_code, 0) << send->output;
  EXPECT_THAT(send->output, HasSubstr("string \"{}\""));
}

TEST_F(ServerTest, SlowCallsRunAtTheSameTime) {
  // Closed before the server starts, so that no call can slip through ahead of the others.
  store_.gate.Close();
  StartServer(&store_);

  std::vector<std::future<bool>> calls;
  for (const char* member : {"Refresh", "Clean", "CheckUpdates", "ListInstalled"}) {
    // The async policy is named because the default one may put the work off until get(), and then
    // no call would be under way while the gate is watched.
    calls.push_back(std::async(std::launch::async, [this, member] { return Call(member).has_value(); }));
  }
  // Four calls can wait at the gate together only if the server runs them side by side; handled in
  // turn, the first would hold up the rest and the count would stay at 1.
  EXPECT_TRUE(store_.gate.Waiting(4)) << "calls ran one after another";
  // Runs even when the check above fails, which is why that one is an EXPECT: the destructor of a
  // future from std::async waits for its call, and a closed gate would hold it there.
  store_.gate.Open();
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(ServerTest, StartAndStopLogAndHandTheConnectionOn) {
  StartServer(&store_);
  EXPECT_THAT(log_.Lines(), ElementsAre(HasSubstr("level=INFO msg=\"tamsel online\" service=io.quillmoor.Store.User")));

  // The emitter sends from the server's object.
  auto queue = std::make_shared<bus::SignalQueue>(8);
  // The match is in place before the signal is sent, since the bus does not keep signals for later
  // subscribers.
  ASSERT_TRUE(client_->AddMatch({.sender = kBusName, .path = kObjectPath, .interface = kInterface}, queue));
  // Sent straight through the emitter, without a store call. Its arrival shows that Start gave the
  // emitter the connection which owns the name.
  emitter_.EmitProgress("op", 0.5, "half");
  auto signal = queue->PopFor(testing_support::kPatience);
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(signal->member, "OperationProgress");

  ASSERT_TRUE(server_->Stop().has_value());
  // Asks the bus itself who owns the name, over the client's connection, which Stop leaves open.
  auto owner = client_->Call({}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", {bus::Value(kBusName)}});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_THAT(*owner, ElementsAre(bus::Value(false)));
  ASSERT_TRUE(server_->Stop().has_value());  // a second stop finds the connection closed already

  // Start was not called, so conn_ is null and Stop returns success without touching the bus.
  Server never_started(&log_.logger, &store_, &emitter_);
  EXPECT_TRUE(never_started.Stop().has_value());
}

TEST_F(ServerTest, ASecondServerFindsTheNameTaken) {
  StartServer(&store_);

  // Another process's daemon, played by a connection of its own.
  dbus::Emitter other_emitter(kObjectPath, kInterface);
  // The connector opens a separate connection; the default one would return the shared connection
  // that the first server already uses.
  Server second(&log_.logger, &store_, &other_emitter, [this] { return bus::Connection::Open(bus_->Address()); });
  auto r = second.Start();
  ASSERT_FALSE(r.has_value());
  // Start reports the taken name instead of queueing for it, so the second daemon learns at once
  // that it cannot serve.
  EXPECT_EQ(r.error().Text(), "bus name \"io.quillmoor.Store.User\" already taken");
  (void)second.Stop();

  // The same connection cannot serve the store a second time either.
  Server again(&log_.logger, &store_, &other_emitter);
  // This server is not stopped afterwards: its connection is the shared one of the first server,
  // and Stop would give up the name and close it under that server.
  EXPECT_FALSE(again.Start().has_value());

  EXPECT_EQ(Text("Ping"), "pong");  // the first one still serves
}

TEST_F(ServerTest, StartFailsWithoutASessionBus) {
  // Replaces the fixture's address with a socket that does not exist, so connecting is the step
  // that fails.
  testing_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus_socket");
  Server server(&log_.logger, &store_, &emitter_);
  auto r = server.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("connecting to session bus: "));
  // A failed connect leaves conn_ unset, so stopping after it is allowed and does nothing.
  EXPECT_TRUE(server.Stop().has_value());
}

// --- over the real Store -----------------------------------------------------------------

// A Nix backend whose installs report one line of progress and then need licences accepted.
class LicensedNix : public service::testutil::FakeNix {
 public:
  explicit LicensedNix(port::OperationEmitter* emitter) : emitter_(emitter) {}
  // Sends its progress before it returns the error, which fixes the order of the signals that the
  // test at the end expects. The error lists the requested id first and "steam" second.
  base::Result<void> Install(std::stop_token, const std::string& op, const std::string& id) override {
    emitter_->EmitProgress(op, 0, "evaluating " + id);
    return base::Fail(storeapi::LicenseAcceptanceError{"nix", {id, "steam"}}.ToError());
  }

 private:
  port::OperationEmitter* emitter_;
};

// Replaces the fake facade with the real Store on files in a temporary directory. Its store_ hides
// the member of the same name in ServerTest, so tests pass &*store_ to StartServer.
class StoreServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char templ[] = "/tmp/tamsel-store-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    // The lookup function stands in for the process environment, so both the system and the user
    // configuration resolve inside the temporary directory and not in the home of whoever runs the
    // tests.
    files_.emplace(dir_ + "/etc", [this](const char* name) -> std::string {
      if (std::string(name) == "XDG_CONFIG_HOME") return dir_ + "/config";
      if (std::string(name) == "HOME") return dir_;
      return "";
    });
    // Built after files_, because this and the priority provider are constructed from it; the
    // store comes last because it points to both.
    settings_store_.emplace(*files_);
    priority_.emplace(*files_);
    store_.emplace("user", &ops_, &*priority_, &*settings_store_, &log_.logger, storeapi::DefaultDaemonSettings());
  }
  void TearDown() override {
    // The server stops first, so that no call can still be writing files while the directory is
    // removed.
    ServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::optional<config::Files> files_;
  std::optional<config::DaemonSettingsStore> settings_store_;
  std::optional<config::UserPriorityProvider> priority_;
  // Sends its signals through the emitter of the base fixture, the same one that Start gives the
  // server's connection.
  service::Operations ops_{&emitter_, &log_.logger};
  std::optional<service::Store> store_;
};

TEST_F(StoreServerTest, EmptyAnswersAndRefusals) {
  StartServer(&*store_);
  EXPECT_EQ(Text("ListBackends"), "[]");
  EXPECT_EQ(Text("ListCategories"), "[]");
  EXPECT_EQ(Text("ListActiveOperations"), "[]");
  EXPECT_EQ(Text("Search", {bus::Value("anything")}), "null");
  EXPECT_EQ(Text("CheckUpdates"), "null");
  EXPECT_EQ(Text("ListInstalled"), "null");
  EXPECT_EQ(Text("ListLibrary"), "null");
  EXPECT_EQ(Text("ListAddons", {bus::Value("org.a"), bus::Value("flatpak")}), "null");

  // The text "null" decodes to a list without ids, so the refusal comes from the batch check and
  // not from the decoder.
  EXPECT_EQ(Error("InstallBatch", {bus::Value("null"), bus::Value("flatpak")}),
            std::make_pair(std::string(bus::kErrorFailed), std::string("batch requires at least one package")));
  EXPECT_THAT(Error("InstallBatch", {bus::Value("[1]"), bus::Value("flatpak")}).second, StartsWith("decode app ids: "));
  // No backend is registered in this test, so naming one is refused before an operation exists.
  EXPECT_EQ(Error("Install", {bus::Value("x"), bus::Value("brew")}).second, "backend unavailable: brew");
  EXPECT_EQ(Text("ListActiveOperations"), "[]");  // nothing was registered
}

TEST_F(StoreServerTest, SettingsAreLaidOverTheCurrentOnesAndSaved) {
  StartServer(&*store_);
  const storeapi::DaemonSettings defaults = storeapi::DefaultDaemonSettings();

  // "{}" saves the current settings unchanged.
  ASSERT_TRUE(Call("SetDaemonSettings", {bus::Value("{}")}).has_value());
  auto saved = files_->LoadDaemonSettings("user");
  ASSERT_FALSE(saved.error.has_value()) << saved.error->Text();
  EXPECT_EQ(saved.value, defaults);

  // Names one member in each of two groups. The other members of those groups must keep their
  // current values, which is why the expected settings start from the defaults and change only two
  // fields.
  ASSERT_TRUE(Call("SetDaemonSettings", {bus::Value(R"({"poller":{"notify":false},"sources":{"disabled":["nix"]}})")})
                  .has_value());
  storeapi::DaemonSettings want = defaults;
  want.Poller.Notify = false;
  want.Sources.Disabled = {"nix"};
  EXPECT_EQ(files_->LoadDaemonSettings("user").value, want);
  EXPECT_EQ(Text("GetDaemonSettings"), storeapi::Marshal(want));

  // A member of the wrong type saves nothing.
  const std::string path = *files_->UserDaemonSettingsPath();
  // The modification time is kept as well as the content: equal times show that the refused change
  // did not rewrite the file, even with the same text.
  const auto before = std::filesystem::last_write_time(path);
  EXPECT_THAT(Error("SetDaemonSettings", {bus::Value(R"({"poller":{"notify":"no"}})")}).second,
              StartsWith("unmarshal daemon settings: "));
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  // The settings in force are checked beside the file, because a change could be taken into memory
  // without being saved.
  EXPECT_EQ(Text("GetDaemonSettings"), storeapi::Marshal(want));

  // "SetPriority" with "{}" writes a priority without rules; "GetPriority" reads it back.
  ASSERT_TRUE(Call("SetPriority", {bus::Value("{}")}).has_value());
  auto priority = storeapi::Unmarshal<storeapi::EffectivePriority>(Text("GetPriority"));
  ASSERT_TRUE(priority.has_value());
  // The flag tells that a user file exists, although that file holds no rules of its own.
  EXPECT_TRUE(priority->HasUserFile);
  EXPECT_EQ(priority->Default.Order, storeapi::DefaultPriority().Default.Order);  // merged over the system rules
}

// Licence acceptances and settings overlays arrive at once; every change that
// answered success is in force and in the file afterwards.
TEST_F(StoreServerTest, ConcurrentSettingsChangesAreAllKept) {
  StartServer(&*store_);
  constexpr int kCalls = 20;
  {
    // The block ends by destroying the jthreads, which joins them, so all 40 calls have been
    // answered before the settings are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([this, i] {
        // The names pkg0 to pkg19 are all different, so 20 accepted licences at the end mean that
        // none was lost.
        EXPECT_TRUE(Call("AcceptNixLicense", {bus::Value(R"([")" + ("pkg" + std::to_string(i)) + R"("])")}));
      });
      callers.emplace_back([this, i] {
        // Even callers set one switch and odd callers the other. An overlay saved over settings
        // read too early would drop a licence or the other switch, and the checks below would show
        // it.
        const char* change = i % 2 == 0 ? R"({"updates":{"auto":true}})" : R"({"os":{"auto":true}})";
        EXPECT_TRUE(Call("SetDaemonSettings", {bus::Value(change)}));
      });
    }
  }
  auto in_force = storeapi::Unmarshal<storeapi::DaemonSettings>(Text("GetDaemonSettings"));
  ASSERT_TRUE(in_force.has_value());
  auto in_file = files_->LoadDaemonSettings("user");
  ASSERT_FALSE(in_file.error.has_value()) << in_file.error->Text();
  // The same checks run on the answer of the daemon and on the saved file, so a change that
  // reached only one of them fails.
  for (const storeapi::DaemonSettings& s : {*in_force, in_file.value}) {
    EXPECT_EQ(s.Backend.Nix.AcceptLicense.size(), static_cast<std::size_t>(kCalls));
    EXPECT_TRUE(s.Updates.Auto);
    EXPECT_TRUE(s.OS.Auto);
  }
}

TEST_F(StoreServerTest, OperationSignalsArriveInOrderFromTheStoreObject) {
  LicensedNix nix(&emitter_);
  // Registered before the server starts, so that the Install call finds the backend.
  store_->Register("nix", &nix);
  StartServer(&*store_);
  auto queue = std::make_shared<bus::SignalQueue>(16);
  // Subscribed before Install is called, because the operation may send its first signal before
  // the client has read the reply.
  ASSERT_TRUE(client_->AddMatch({.sender = kBusName, .path = kObjectPath, .interface = kInterface}, queue));

  const std::string id = Text("Install", {bus::Value("vscode"), bus::Value("nix")});
  ASSERT_EQ(id.size(), 36u);

  std::vector<bus::Message> signals;
  while (signals.size() < 3) {
    auto s = queue->PopFor(testing_support::kPatience);
    // Each signal gets a full waiting time of its own, and a missing one is reported with the
    // number that did arrive.
    ASSERT_TRUE(s.has_value()) << "only " << signals.size() << " signals arrived";
    signals.push_back(*s);
  }
  EXPECT_EQ(signals[0].member, "OperationProgress");
  using Args = std::vector<bus::Value>;
  // The id must be the one Install answered, since that is how a client matches signals to the
  // operation it started.
  EXPECT_EQ(signals[0].args, (Args{bus::Value(id), bus::Value(0.0), bus::Value("evaluating vscode")}));
  EXPECT_EQ(signals[1].member, "LicenseRequired");
  EXPECT_EQ(signals[1].args, (Args{bus::Value(id), bus::Value("nix"), bus::Value(R"(["vscode","steam"])")}));
  EXPECT_EQ(signals[2].member, "OperationCompleted");
  // The operation ends with false: missing licences count as a failure, and its text names the
  // same packages as the LicenseRequired signal before it.
  EXPECT_EQ(signals[2].args, (Args{bus::Value(id), bus::Value(false),
                                   bus::Value("nix: license acceptance required for: vscode, steam")}));
  for (const bus::Message& s : signals) EXPECT_EQ(s.path, kObjectPath);
}

}  // namespace
}  // namespace user
