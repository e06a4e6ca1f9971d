// The client against the per-user bus server (over a fake facade) and against
// small stand-ins of the system daemon's objects, each on a private bus.
#include "pkg/storeapi/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/dbus/emitter.h"
#include "internal/adapter/dbus/user/fake_facade_test_util.h"
#include "internal/adapter/dbus/user/server.h"
#include "pkg/bus/errors.h"
#include "pkg/storeapi/json.h"
#include "testing/patience.h"
#include "testing/private_bus.h"

namespace storeapi {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using user::testutil::FakeFacade;

// Handler calls as lines, with a wait for a given line.
class SignalLog {
 public:
  void Add(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = testing_support::kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class UserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    env_ = std::make_unique<testing_support::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str());
    // The server gets a connection of its own, as in another process.
    server_ = std::make_unique<user::Server>(&logger_, &store_, &emitter_,
                                             [addr = bus_->Address()] { return bus::Connection::Open(addr); });
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    auto c = NewClient(Target{user::kBusName, user::kObjectPath, user::kInterface, bus::BusKind::kSession});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    client_.reset();
    if (server_) (void)server_->Stop();
  }

  base::Result<void> Subscribe() {
    return client_->SubscribeOperations(
        [this](const std::string& id, double f, const std::string& m) {
          log_.Add("progress " + id + " " + std::to_string(f) + " " + m);
        },
        [this](const std::string& id, bool ok, const std::string& m) {
          log_.Add("completed " + id + " " + (ok ? "ok" : "failed") + " " + m);
        },
        nullptr,
        [this](const std::string& id, const Backend& b, const std::vector<std::string>& names) {
          log_.Add("license " + id + " " + b + " " + Marshal(names));
        });
  }

  base::Logger logger_{base::LogLevel::kError, [](std::string_view) {}};
  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  FakeFacade store_;
  dbus::Emitter emitter_{user::kObjectPath, user::kInterface};
  std::unique_ptr<user::Server> server_;
  std::unique_ptr<Client> client_;
  SignalLog log_;
};

TEST_F(UserClientTest, CallsSendTheirArgumentsAndDecodeTheReplies) {
  const UpdateInfo update{"org.a", "A", "flatpak", "user", "1", "2", 10};
  store_.updates = std::vector<UpdateInfo>{update};
  store_.repository_result = true;
  store_.settings.Poller.Interval = "2h";

  // null (Search, versions) and "[]" (backends) both read as empty lists.
  auto found = client_->Search({}, "nothing");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_THAT(*found, IsEmpty());
  auto versions = client_->ListAppImageVersions({}, "app");
  ASSERT_TRUE(versions.has_value()) << versions.error().Text();
  EXPECT_THAT(*versions, IsEmpty());
  auto backends = client_->ListBackends({});
  ASSERT_TRUE(backends.has_value()) << backends.error().Text();
  EXPECT_THAT(*backends, IsEmpty());

  EXPECT_THAT(client_->CheckUpdates({}).value(), ElementsAre(update));
  EXPECT_EQ(client_->GetDaemonSettings({}).value(), store_.settings);
  EXPECT_EQ(client_->Install({}, "org.a", "flatpak").value(), FakeFacade::kOpID);
  EXPECT_EQ(client_->InstallBatch({}, {}, "nix").value(), FakeFacade::kOpID);
  EXPECT_EQ(client_->ApplyUpdateBatch({}, {"x", "y"}, "").value(), FakeFacade::kOpID);
  EXPECT_TRUE(client_->AddRepository({}, "flatpak", "hub", "https://example.org/repo").value());
  EXPECT_TRUE(client_->AcceptNixLicense({}, {}).has_value());
  EXPECT_TRUE(client_->SetAppImageUpdateSource({}, "app", R"({"type":"github"})").has_value());
  EXPECT_TRUE(client_->Refresh({}).has_value());

  DaemonSettings changed = store_.settings;
  changed.Updates.Auto = true;
  ASSERT_TRUE(client_->SetDaemonSettings({}, changed).has_value());
  EXPECT_EQ(store_.saved_settings, changed);

  const std::vector<std::string> calls = store_.Calls();
  for (const char* want : {R"(Search "nothing" (stoppable))", R"(InstallBatch [] "nix")", R"(ApplyUpdateBatch ["x" "y"] "")",
                           R"(AddRepository "flatpak" "hub" "https://example.org/repo")", "AcceptNixLicense []",
                           R"(SetAppImageUpdateSource "app" "{\"type\":\"github\"}")"}) {
    EXPECT_THAT(calls, Contains(want));
  }
}

TEST_F(UserClientTest, FailuresCarryTheServersTextUnderTheOperationsName) {
  store_.failure = base::Error("backend exploded");

  auto install = client_->Install({}, "org.a", "flatpak");
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().Text(), "install: backend exploded");
  EXPECT_EQ(bus::ErrorName(install.error()), bus::kErrorFailed);

  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {client_->InstallBatch({}, {}, "nix").error().Text(), "InstallBatch: backend exploded"},
      {client_->ListRepositories({}, "flatpak").error().Text(), "list repositories: backend exploded"},
      {client_->RemoveRepository({}, "flatpak", "hub").error().Text(), "remove repository: backend exploded"},
      {client_->Refresh({}).error().Text(), "backend exploded"},  // empty replies are not wrapped
      {client_->GetPriority({}).error().Text(), "get priority: backend exploded"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // The caller's cancellation ends the wait at once; the work goes on in the
  // daemon, where the call is held until after the client has given up.
  store_.failure.reset();
  store_.gate.Close();
  std::stop_source stop;
  std::jthread canceller([&] {
    EXPECT_TRUE(store_.gate.Waiting(1));
    stop.request_stop();
  });
  auto cancelled = client_->ListAddons(stop.get_token(), "org.a", "flatpak");
  ASSERT_FALSE(cancelled.has_value()) << "waited for the reply";
  EXPECT_TRUE(cancelled.error().Is(bus::ErrCanceled));
  EXPECT_THAT(cancelled.error().Text(), StartsWith("list addons: "));
  // Let the server's call end before the fake facade goes away.
  store_.gate.Open();
  EXPECT_TRUE(store_.gate.Waiting(0));
}

TEST_F(UserClientTest, SubscriptionDeliversTheDaemonsSignalsInOrderUntilClose) {
  ASSERT_TRUE(Subscribe().has_value());
  EXPECT_EQ(Subscribe().error().Text(), "already subscribed");

  // Another connection sending from the same path and interface is not the daemon.
  auto impostor_conn = bus::Connection::Open(bus_->Address());
  ASSERT_TRUE(impostor_conn.has_value()) << impostor_conn.error().Text();
  dbus::Emitter impostor(user::kObjectPath, user::kInterface);
  impostor.SetConn(*impostor_conn);

  impostor.EmitProgress("fake", 0.1, "spoofed");
  emitter_.EmitProgress("op1", 0.25, "downloading");
  emitter_.EmitLicenseRequired("op1", "nix", std::vector<std::string>{"a", "b"});
  emitter_.EmitUpdatesAvailable(4);  // no handler: ignored
  impostor.EmitCompleted("fake", true, "");
  emitter_.EmitCompleted("op1", false, "failed hard");
  ASSERT_TRUE(log_.WaitFor("completed op1 failed failed hard"));
  EXPECT_THAT(log_.Lines(), ElementsAre("progress op1 0.250000 downloading", R"(license op1 nix ["a","b"])",
                                        "completed op1 failed failed hard"));

  ASSERT_TRUE(client_->Close().has_value());
  emitter_.EmitCompleted("op2", true, "");
  EXPECT_FALSE(log_.WaitFor("completed op2 ok ", 300ms));
  EXPECT_TRUE(client_->Close().has_value());
  EXPECT_EQ(Subscribe().error().Text(), "already subscribed");
  (void)(*impostor_conn)->Close();
}

TEST_F(UserClientTest, ASlowHandlerLosesNoSignal) {
  // The first handler call blocks until every signal has been sent, so all
  // of them queue up behind it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(client_
                  ->SubscribeOperations(
                      [&](const std::string& id, double, const std::string&) {
                        {
                          std::unique_lock lock(mu);
                          cv.wait(lock, [&] { return release; });
                        }
                        log_.Add("progress " + id);
                      },
                      [&](const std::string& id, bool, const std::string&) { log_.Add("completed " + id); }, nullptr,
                      nullptr)
                  .has_value());
  constexpr int kSignals = 100;
  for (int i = 0; i < kSignals; ++i) emitter_.EmitProgress("op", 0, "line " + std::to_string(i));
  emitter_.EmitCompleted("op", true, "");
  // A round trip through the daemon's connection: every signal sent before it
  // has reached the client's connection by the time the reply comes.
  ASSERT_TRUE(client_->Search({}, "sync").has_value());
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(log_.WaitFor("completed op"));
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "progress op"), kSignals);
  EXPECT_EQ(lines.back(), "completed op");
}

TEST_F(UserClientTest, CloseAfterTheBusIsGoneSucceeds) {
  ASSERT_TRUE(Subscribe().has_value());
  EXPECT_TRUE(client_->IsAvailable());
  bus_->Stop();
  EXPECT_FALSE(client_->IsAvailable());
  EXPECT_TRUE(client_->Close().has_value());
  EXPECT_TRUE(client_->Close().has_value());
}

// --- the system daemon's objects --------------------------------------------------------

class SystemClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start(testing_support::BusType::kSystem);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    env_ = std::make_unique<testing_support::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str());
  }

  // Owns the system daemon's name and exports stand-ins of its two interfaces.
  void StartStandIn() {
    auto c = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    daemon_ = *c;
    ASSERT_EQ(daemon_->RequestName(kSystemServiceName, bus::kNameFlagDoNotQueue).value(),
              bus::kRequestNamePrimaryOwner);
    auto text = [](std::string answer) {
      return [answer](const bus::Message&) -> base::Result<std::vector<bus::Value>> {
        return std::vector<bus::Value>{answer};
      };
    };
    OSStatus status;
    status.Booted = OSDeployment{};
    status.Booted->Image = "quay.io/os";
    status.Booted->Version = "41";
    status.Booted->Booted = true;
    status.UpdateAvailable = true;
    status.AvailableVersion = "42";
    ASSERT_TRUE(daemon_
                    ->Export(kSystemOSObjectPath, kSystemOSInterface,
                             {
                                 {"Status", "", "s", text(Marshal(status))},
                                 {"CheckUpgrade", "", "s", text("not json")},
                                 {"Upgrade", "", "s", text("op-upgrade")},
                                 {"Rollback", "", "s",
                                  [](const bus::Message&) -> base::Result<std::vector<bus::Value>> {
                                    return base::Fail("no rollback deployment");
                                  }},
                                 {"SwitchChannel", "s", "s",
                                  [](const bus::Message& m) -> base::Result<std::vector<bus::Value>> {
                                    return std::vector<bus::Value>{"op-" + m.args.at(0).GetOr<std::string>("")};
                                  }},
                             })
                    .has_value());
    ASSERT_TRUE(daemon_->Export(kSystemObjectPath, kSystemInterface, {{"CheckUpdates", "", "s", text("null")}})
                    .has_value());
    status_ = status;
  }
  void TearDown() override {
    if (daemon_) (void)daemon_->Close();
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  std::shared_ptr<bus::Connection> daemon_;
  OSStatus status_;
};

TEST_F(SystemClientTest, WithoutTheDaemonCallsFailWithTheBusError) {
  auto os = NewSystemOSClient();
  ASSERT_TRUE(os.has_value()) << os.error().Text();
  EXPECT_FALSE((*os)->IsAvailable());
  auto status = (*os)->Status({});
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), StartsWith("os Status: "));
  EXPECT_EQ(bus::ErrorName(status.error()), bus::kErrorServiceUnknown);
}

TEST_F(SystemClientTest, OperatingSystemAndStoreCallsReachTheirInterfaces) {
  StartStandIn();
  auto os = NewSystemOSClient();
  ASSERT_TRUE(os.has_value()) << os.error().Text();
  EXPECT_TRUE((*os)->IsAvailable());
  EXPECT_EQ((*os)->Status({}).value(), status_);
  EXPECT_THAT((*os)->CheckUpgrade({}).error().Text(), StartsWith("os CheckUpgrade unmarshal: "));
  EXPECT_EQ((*os)->Upgrade({}).value(), "op-upgrade");
  EXPECT_EQ((*os)->SwitchChannel({}, "stable").value(), "op-stable");
  EXPECT_EQ((*os)->Rollback({}).error().Text(), "os rollback: no rollback deployment");

  auto store = NewSystemClient();
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  auto updates = (*store)->CheckUpdates({});
  ASSERT_TRUE(updates.has_value()) << updates.error().Text();
  EXPECT_THAT(*updates, IsEmpty());
  // The system interface has no AppImage members.
  auto versions = (*store)->ListAppImageVersions({}, "app");
  ASSERT_FALSE(versions.has_value());
  EXPECT_THAT(versions.error().Text(), StartsWith("list versions: "));
  EXPECT_EQ(bus::ErrorName(versions.error()), bus::kErrorUnknownMethod);
  EXPECT_EQ(bus::ErrorName((*store)->RollbackAppImage({}, "app", "").error()), bus::kErrorUnknownMethod);
}

}  // namespace
}  // namespace storeapi
