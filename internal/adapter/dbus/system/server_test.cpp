// The system daemon's two bus objects on a private system bus, with polkit's
// stand-in deciding for callers that run as user 65534.
#include "internal/adapter/dbus/system/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/providers.h"
#include "internal/adapter/dbus/system/system_bus_test_util.h"
#include "internal/adapter/dbus/user/fake_facade_test_util.h"
#include "internal/core/service/operations.h"
#include "internal/core/service/os_service.h"
#include "internal/core/service/store.h"
#include "pkg/bus/errors.h"
#include "pkg/bus/introspection.h"
#include "testing/gate.h"

namespace sysbus {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::CallerReply;
using testing_support::CallerRequest;

// An OS manager whose changing calls wait while its gate is closed.
class HeldManager : public port::OSManager {
 public:
  storeapi::OSStatus status;
  // Calls read both fields without a lock, so a test sets them before StartServer.
  std::optional<base::Error> status_error;  // when set, Status and CheckUpgrade fail with it
  HeldManager() {
    storeapi::OSDeployment booted;
    booted.Image = "ghcr.io/quillmoor/os:stable";
    booted.Version = "42";
    booted.Booted = true;
    status.Booted = booted;
  }
  // Lets an operation still waiting in Pass finish, so that no thread is left blocked on the gate.
  ~HeldManager() override { gate.Open(); }
  base::Result<storeapi::OSStatus> Status(std::stop_token) override {
    if (status_error) return base::Fail(*status_error);
    return status;
  }
  base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token stop) override { return Status(stop); }
  base::Result<void> Upgrade(std::stop_token, const std::string&) override { return Pass(); }
  base::Result<void> Rollback(std::stop_token, const std::string&) override { return Pass(); }
  base::Result<void> Switch(std::stop_token, const std::string&, const std::string&) override { return Pass(); }
  testing_support::Gate gate;

 private:
  // Holds the calling operation for as long as the gate is closed and then reports success. The
  // stop token is not looked at, so only opening the gate ends the wait.
  base::Result<void> Pass() {
    gate.Pass();
    return base::Ok();
  }
};

// Collects log output in memory. The logger's sink and Text take the same mutex, so a test can
// read the text while server threads are still logging.
class LogLines {
 public:
  // The sink captures this, so the object has to stay where it was built; the mutex member already
  // rules out copying and moving it.
  base::Logger logger{base::LogLevel::kDebug, [this](std::string_view line) {
                        std::lock_guard lock(mu_);
                        text_ += std::string(line) + "\n";
                      }};
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Runs a real Server and OSServer on the test bus, with a fake store facade and a real OS service
// over HeldManager. Tests call in two ways: AsRoot uses the root connection of the test process,
// while Reply goes through a separate caller that has no root rights and so has to pass polkit.
class SystemServerTest : public testutil::SystemBusTest {
 protected:
  void TearDown() override {
    // The gate opens first so that a held operation can complete while the server and its
    // connection still exist.
    manager_.gate.Open();
    if (server_) (void)server_->Stop();
    if (root_) (void)root_->Close();
  }

  // The store is a parameter because one test needs a real store service instead of facade_.
  // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failed start.
  void StartServer(port::StoreFacade* store) {
    os_server_ = std::make_unique<OSServer>(&log_.logger, &os_, &os_emitter_, &authz_);
    server_ = std::make_unique<Server>(&log_.logger, store, &emitter_, os_server_.get(), &authz_);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
  }

  static CallerRequest Store(std::string member, std::vector<std::string> args = {}) {
    return {kBusName, kObjectPath, kInterface, std::move(member), std::move(args)};
  }
  static CallerRequest OS(std::string member, std::vector<std::string> args = {}) {
    return {kBusName, kOSObjectPath, kOSInterface, std::move(member), std::move(args)};
  }

  // A call from the test process, which runs as root.
  base::Result<std::vector<bus::Value>> AsRoot(const CallerRequest& r) {
    std::vector<bus::Value> args(r.args.begin(), r.args.end());
    return root_->Call({}, {r.destination, r.path, r.interface, r.member, std::move(args)});
  }
  // Separates a call that could not be made from one the server refused. The first is recorded as
  // a test failure and gives an empty CallerReply, so the test can go on reading fields; a refusal
  // is an ordinary reply with ok false.
  static CallerReply Reply(testing_support::SystemCaller& caller, const CallerRequest& r) {
    auto reply = caller.Call(r);
    EXPECT_TRUE(reply.has_value()) << reply.error().Text();
    return reply.has_value() ? *reply : CallerReply{};
  }

  // The order of these members matters. They are destroyed in reverse, so server_ and os_server_
  // go before the log, facade, service, emitters and authorizer that they hold as bare pointers.
  LogLines log_;
  user::testutil::FakeFacade facade_;
  HeldManager manager_;
  dbus::Emitter os_emitter_{kOSObjectPath, kOSInterface};
  // This registry belongs to the OS service alone and reports through os_emitter_, which is why
  // tests can look here to see that a refused OS call started nothing.
  service::Operations os_ops_{&os_emitter_, nullptr};
  service::OSService os_{&manager_, &os_ops_};
  dbus::Emitter emitter_{kObjectPath, kInterface};
  Authorizer authz_;
  std::unique_ptr<OSServer> os_server_;
  std::unique_ptr<Server> server_;
};

TEST_F(SystemServerTest, BothObjectsAnswerUnderOneNameAndASecondInstanceIsRefused) {
  StartServer(&facade_);
  EXPECT_THAT(log_.Text(), HasSubstr("msg=\"brockhold OS interface online\" interface=io.quillmoor.Store.System.OS"));
  EXPECT_THAT(log_.Text(), HasSubstr("msg=\"brockhold online\" service=io.quillmoor.Store.System"));

  for (const char* path : {kObjectPath, kOSObjectPath}) {
    auto doc = root_->Call({}, {kBusName, path, "org.freedesktop.DBus.Introspectable", "Introspect", {}});
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(doc->front(), bus::Value(bus::PeerIntrospection(path)));
  }

  Authorizer other_authz;
  // A bus name belongs to a connection, so the second instance opens one of its own; on the shared
  // connection the request would come from the present owner. Its own authorizer keeps authz_ tied
  // to the first server's connection.
  Server second(&log_.logger, &facade_, &emitter_, nullptr, &other_authz,
                [this]() { return bus::Connection::Open(bus_->Address()); });
  auto refused = second.Start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "bus name \"io.quillmoor.Store.System\" already taken");
  (void)second.Stop();
}

TEST_F(SystemServerTest, ThePerUserMembersDoNotExistHere) {
  StartServer(&facade_);
  for (const char* member : {"ListAppImageVersions", "RollbackAppImage", "ListLibrary", "GetRecipe"}) {
    // RollbackAppImage gets two arguments, ListLibrary none and the other two one each, so that an
    // unknown method is reported and not a wrong argument list. Calling as root keeps the guard
    // from being the reason for the failure.
    std::vector<std::string> args(std::string_view(member) == "RollbackAppImage" ? 2 : 0, "x");
    if (std::string_view(member) == "ListAppImageVersions" || std::string_view(member) == "GetRecipe") args = {"x"};
    auto r = AsRoot(Store(member, args));
    ASSERT_FALSE(r.has_value()) << member;
    EXPECT_EQ(bus::ErrorName(r.error()), bus::kErrorUnknownMethod) << member;
  }
}

TEST_F(SystemServerTest, OpenMembersServeAnyCallerWithoutPolkit) {
  StartServer(&facade_);
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  const CallerRequest open[] = {Store("Ping"),         Store("Refresh"),        Store("Search", {"editor"}),
                                Store("CheckUpdates"), Store("GetPriority"),    Store("ListActiveOperations"),
                                OS("Ping"),            OS("Status"),            OS("CheckUpgrade")};
  for (const CallerRequest& r : open) {
    CallerReply reply = Reply(*caller, r);
    EXPECT_TRUE(reply.ok) << r.member << ": " << reply.message;
  }
  EXPECT_EQ(Reply(*caller, OS("Ping")).values, std::vector<std::string>{"pong"});
  EXPECT_THAT(Reply(*caller, OS("Status")).values.at(0), HasSubstr("\"image\":\"ghcr.io/quillmoor/os:stable\""));
  // The count means something only because the caller is not root: root skips polkit in any case,
  // so zero checks would then prove nothing.
  EXPECT_EQ(PolkitChecks(), 0u);
}

TEST_F(SystemServerTest, TheGuardComesBeforeAnyDecoding) {
  StartServer(&facade_);
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);

  // The argument is broken on purpose. If decoding came first, the reply would be a decoding error
  // instead of "permission denied".
  CallerReply refused = Reply(*caller, Store("SetPriority", {"this is not JSON"}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_name, bus::kErrorFailed);
  EXPECT_EQ(refused.message, "permission denied");
  EXPECT_THAT(facade_.Calls(), IsEmpty());

  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());
  // With the action allowed, the call gets past the guard and reaches the decoder. "[1]" is
  // well-formed JSON, but its element is a number and not an app id string.
  CallerReply bad_list = Reply(*caller, Store("InstallBatch", {"[1]", ""}));
  EXPECT_FALSE(bad_list.ok);
  EXPECT_THAT(bad_list.message, StartsWith("decode app ids: "));
  EXPECT_THAT(facade_.Calls(), IsEmpty());  // nothing registered
}

TEST_F(SystemServerTest, GuardedMembersOfBothObjectsAskForTheirOwnAction) {
  StartServer(&facade_);
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());

  CallerReply install = Reply(*caller, Store("Install", {"org.gimp.GIMP", ""}));
  ASSERT_TRUE(install.ok) << install.message;
  EXPECT_EQ(install.values, std::vector<std::string>{user::testutil::FakeFacade::kOpID});
  // Install caused the one check so far. ResetPriority needs the same action and is covered by the
  // grant from that check, so the count stays at 1.
  EXPECT_TRUE(Reply(*caller, Store("ResetPriority")).ok);  // on the grant
  EXPECT_EQ(PolkitChecks(), 1u);

  for (const CallerRequest& r : {OS("Upgrade"), OS("Rollback"), OS("SwitchChannel", {"Stable"})}) {
    CallerReply os = Reply(*caller, r);
    EXPECT_FALSE(os.ok) << r.member;
    EXPECT_EQ(os.message, "permission denied") << r.member;
  }
  auto checks = polkit_->Checks();
  ASSERT_TRUE(checks.has_value());
  // One check for Install plus one for each of the three refused OS calls makes 4. The grant for
  // the store action does not carry over to the OS action, and a refusal is asked anew each time.
  ASSERT_EQ(checks->size(), 4u);
  EXPECT_EQ(checks->back().action, kActionManageOS);
  EXPECT_TRUE(os_ops_.ListActive().empty());

  // The OS action is still denied here, so getting the length message and not "permission denied"
  // shows that the limit is applied before the authorization.
  CallerReply too_long = Reply(*caller, OS("SwitchChannel", {std::string(9000, 'b')}));
  EXPECT_EQ(too_long.message, "argument 1 too long: 9000 bytes, at most 8192");

  ASSERT_TRUE(polkit_->SetAllowed({kActionManageOS}).has_value());
  // The same argument was refused unread above. Now that the guard lets it through, the service
  // looks up the channel and does not know the capitalised name.
  CallerReply unknown = Reply(*caller, OS("SwitchChannel", {"Stable"}));
  EXPECT_EQ(unknown.message, "unknown release channel \"Stable\"");
  // This also shows that the failed switch left no operation behind, since a second OS operation
  // is refused while one is in progress.
  CallerReply upgrade = Reply(*caller, OS("Upgrade"));
  EXPECT_TRUE(upgrade.ok) << upgrade.message;
}

// Whatever bus error polkit's absence comes as, the caller gets Failed.
TEST_F(SystemServerTest, WithoutPolkitEveryGuardedCallFailsAsAPolkitCheck) {
  StartServer(&facade_);
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  // Polkit goes away after the server has started, so the authorizer already has its connection
  // and the failure comes from the check itself.
  polkit_->Stop();
  for (const CallerRequest& r : {Store("Install", {"org.gimp.GIMP", ""}), Store("Clean"), OS("Upgrade"),
                                 OS("SwitchChannel", {"beta"})}) {
    CallerReply reply = Reply(*caller, r);
    EXPECT_FALSE(reply.ok) << r.member;
    EXPECT_EQ(reply.error_name, bus::kErrorFailed) << r.member;
    EXPECT_THAT(reply.message, StartsWith("polkit check: ")) << r.member;
  }
  EXPECT_THAT(facade_.Calls(), IsEmpty());
  EXPECT_TRUE(os_ops_.ListActive().empty());
}

TEST_F(SystemServerTest, WithoutAnAuthorizerEveryGuardedCallIsRefusedAsUnavailable) {
  // Built by hand because StartServer always passes authz_. Both servers get a null authorizer, so
  // the guard of each object is exercised.
  os_server_ = std::make_unique<OSServer>(&log_.logger, &os_, &os_emitter_, nullptr);
  server_ = std::make_unique<Server>(&log_.logger, &facade_, &emitter_, os_server_.get(), nullptr);
  ASSERT_TRUE(server_->Start().has_value());
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  for (const CallerRequest& r : {Store("Install", {"org.gimp.GIMP", ""}), OS("Upgrade")}) {
    CallerReply reply = Reply(*caller, r);
    EXPECT_FALSE(reply.ok) << r.member;
    EXPECT_EQ(reply.message, "authorization unavailable") << r.member;
  }
  EXPECT_TRUE(Reply(*caller, Store("Ping")).ok);  // open members need no authorizer
  EXPECT_THAT(facade_.Calls(), IsEmpty());
  EXPECT_TRUE(os_ops_.ListActive().empty());
}

TEST_F(SystemServerTest, ACallWaitingForPolkitHoldsUpNothingElse) {
  StartServer(&facade_);
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());
  // Far more than the calls below take, even on a loaded machine.
  constexpr auto kPolkitDelay = std::chrono::seconds(30);
  ASSERT_TRUE(polkit_->SetDelay(kPolkitDelay.count()).has_value());

  const auto start = std::chrono::steady_clock::now();
  // The caller is busy on this thread until the reply arrives, so the calls in between go through
  // root_. The future's destructor waits for the thread, so even an early return from the test
  // does not leave it running.
  auto waiting = std::async(std::launch::async, [&] { return caller->Call(Store("Install", {"org.gimp.GIMP", ""})); });
  // The install now waits for polkit. (The stand-in answers nothing while it
  // delays, so the wait cannot be watched; the calls below pass either way.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(AsRoot(Store("Ping")).has_value());
  EXPECT_TRUE(AsRoot(OS("Status")).has_value());
  EXPECT_TRUE(AsRoot(Store("Install", {"org.gimp.GIMP", "flatpak"})).has_value());  // root needs no polkit
  // A wait of zero seconds only polls. A timeout means that Install is still pending after the
  // three root calls have been answered.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // answered meanwhile

  ASSERT_EQ(waiting.wait_for(kPolkitDelay + testing_support::kPatience), std::future_status::ready);
  auto reply = waiting.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_TRUE(reply->ok) << reply->message;
  // The clock started before Install was sent, so at least 30 seconds must have passed if the
  // reply really waited for polkit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPolkitDelay);
}

TEST_F(SystemServerTest, AStatusThatCannotBeReadReachesTheCallerAsItsText) {
  manager_.status_error = base::Error("bootc status: error: not a bootc host");
  StartServer(&facade_);
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  for (const char* member : {"Status", "CheckUpgrade"}) {
    CallerReply reply = Reply(*caller, OS(member));
    EXPECT_FALSE(reply.ok) << member;
    EXPECT_EQ(reply.error_name, bus::kErrorFailed) << member;
    EXPECT_EQ(reply.message, "bootc status: error: not a bootc host") << member;
  }
  // The status is read before an operation is registered, so the error comes back in the reply to
  // the call itself and the registry stays empty.
  auto switched = AsRoot(OS("SwitchChannel", {"beta"}));  // the switch needs the booted image
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().Text(), "bootc status: error: not a bootc host");
  EXPECT_TRUE(os_ops_.ListActive().empty());
}

TEST_F(SystemServerTest, RootPassesEveryGuardWithoutPolkit) {
  StartServer(&facade_);
  EXPECT_TRUE(AsRoot(Store("Install", {"org.gimp.GIMP", "flatpak"})).has_value());
  EXPECT_TRUE(AsRoot(Store("SetDaemonSettings", {"{}"})).has_value());
  auto upgrade = AsRoot(OS("Upgrade"));
  ASSERT_TRUE(upgrade.has_value()) << upgrade.error().Text();
  // No action was allowed in this test, so the calls above succeeded because of who made them and
  // not through a polkit decision.
  EXPECT_EQ(PolkitChecks(), 0u);
}

TEST_F(SystemServerTest, OSOperationsStayOnTheOSObject) {
  config::Files files((std::filesystem::temp_directory_path() / "no-such-system-dir").string());
  config::SystemPriorityProvider priority(files);
  config::DaemonSettingsStore settings(files);
  service::Operations store_ops(&emitter_, nullptr);
  // A real store service is used here because ListActiveOperations has to answer from a real
  // registry, separate from the one the OS service uses.
  service::Store store(storeapi::kScopeSystem, &store_ops, &priority, &settings, nullptr,
                       storeapi::DefaultDaemonSettings());
  StartServer(&store);

  auto signals = std::make_shared<bus::SignalQueue>(16);
  // The match is in place before the upgrade starts, so its completion signal cannot be missed. It
  // names the OS path and interface, so a signal sent from the store object would not arrive in
  // this queue.
  ASSERT_TRUE(root_->AddMatch({.sender = kBusName, .path = kOSObjectPath, .interface = kOSInterface}, signals));
  // Closing the gate first keeps the upgrade in progress during the checks below; otherwise it
  // could complete before they run.
  manager_.gate.Close();
  auto upgrade = AsRoot(OS("Upgrade"));
  ASSERT_TRUE(upgrade.has_value()) << upgrade.error().Text();
  const std::string id = *upgrade->front().Get<std::string>();

  auto listed = AsRoot(Store("ListActiveOperations"));
  ASSERT_TRUE(listed.has_value());
  // The store's list is empty although the upgrade is still held, which shows that the two
  // registries are separate.
  EXPECT_EQ(listed->front(), bus::Value("[]"));
  auto second = AsRoot(OS("Rollback"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "an os operation is already in progress");

  manager_.gate.Open();
  auto completed = signals->PopFor(testing_support::kPatience);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->member, "OperationCompleted");
  EXPECT_EQ(completed->args.at(0), bus::Value(id));
  EXPECT_EQ(completed->args.at(1), bus::Value(true));
  server_->Stop();  // before the store and its registry go
  // With server_ empty, TearDown does not stop the server a second time.
  server_.reset();
}

}  // namespace
}  // namespace sysbus
