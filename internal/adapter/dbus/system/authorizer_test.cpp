// The authorizer against python-dbusmock's polkit on a private system bus, with
// callers running as root (the test process) and as user 65534.
#include "internal/adapter/dbus/system/authorizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/adapter/dbus/system/system_bus_test_util.h"
#include "internal/core/port/errors.h"

namespace sysbus {
namespace {

using namespace std::chrono_literals;

class AuthorizerTest : public testutil::SystemBusTest {
 protected:
  void SetUp() override {
    SystemBusTest::SetUp();
    if (HasFatalFailure()) return;
    server_conn_ = Open();
    authz_.SetConn(server_conn_);
  }
  void TearDown() override {
    if (server_conn_) (void)server_conn_->Close();
  }

  std::shared_ptr<bus::Connection> server_conn_;
  Authorizer authz_;
};

TEST_F(AuthorizerTest, RootPassesEveryActionWithoutPolkitOrGrant) {
  const std::string root = root_->UniqueName();
  for (const char* action : {kActionManageSystem, kActionManageOS}) {
    EXPECT_TRUE(authz_.Authorize(root, action).has_value()) << action;
    EXPECT_FALSE(authz_.HoldsGrant(root, action));
  }
  EXPECT_EQ(PolkitChecks(), 0u);
}

TEST_F(AuthorizerTest, AGrantCoversOneActionOnOneConnection) {
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  const std::string name = caller->UniqueName();

  ASSERT_TRUE(authz_.Authorize(name, kActionManageSystem).has_value());
  ASSERT_TRUE(authz_.Authorize(name, kActionManageSystem).has_value());  // from the grant table
  auto checks = polkit_->Checks();
  ASSERT_TRUE(checks.has_value());
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ((*checks)[0].action, kActionManageSystem);
  EXPECT_EQ((*checks)[0].subject_kind, "system-bus-name");
  EXPECT_EQ((*checks)[0].subject_name, name);
  EXPECT_EQ((*checks)[0].flags, 1u);  // user interaction allowed

  auto os = authz_.Authorize(name, kActionManageOS);  // another action: polkit again, and it says no
  ASSERT_FALSE(os.has_value());
  EXPECT_TRUE(os.error().Is(port::ErrPermissionDenied));
  EXPECT_EQ(os.error().Text(), "permission denied");
  EXPECT_EQ(PolkitChecks(), 2u);

  auto other = Nobody();  // a new connection of the same user holds nothing
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(authz_.HoldsGrant(other->UniqueName(), kActionManageSystem));
  ASSERT_TRUE(authz_.Authorize(other->UniqueName(), kActionManageSystem).has_value());
  EXPECT_EQ(PolkitChecks(), 3u);
}

TEST_F(AuthorizerTest, ARefusalIsNeverCached) {
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  auto refused = authz_.Authorize(caller->UniqueName(), kActionManageSystem);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "permission denied");
  EXPECT_FALSE(authz_.HoldsGrant(caller->UniqueName(), kActionManageSystem));

  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());
  EXPECT_TRUE(authz_.Authorize(caller->UniqueName(), kActionManageSystem).has_value());
  EXPECT_EQ(PolkitChecks(), 2u);
}

TEST_F(AuthorizerTest, GrantsEndWhenTheCallerLeavesAndOnlyThen) {
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem, kActionManageOS}).has_value());
  auto stays = Nobody();
  auto leaves = Nobody();
  ASSERT_TRUE(stays && leaves);
  const std::string stays_name = stays->UniqueName();
  const std::string leaves_name = leaves->UniqueName();
  for (const std::string& name : {stays_name, leaves_name}) {
    ASSERT_TRUE(authz_.Authorize(name, kActionManageSystem).has_value());
    ASSERT_TRUE(authz_.Authorize(name, kActionManageOS).has_value());
  }

  // Another connection forges the bus daemon's departure notice for a caller that stays.
  auto forger = Open();
  ASSERT_TRUE(forger->Emit("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                           {bus::Value(stays_name), bus::Value(stays_name), bus::Value("")})
                  .has_value());
  ASSERT_TRUE(forger->Flush().has_value());

  leaves->Leave();  // the bus daemon's own notice comes after the forged one
  EXPECT_TRUE(Eventually([&] {
    return !authz_.HoldsGrant(leaves_name, kActionManageSystem) && !authz_.HoldsGrant(leaves_name, kActionManageOS);
  }));
  EXPECT_TRUE(authz_.HoldsGrant(stays_name, kActionManageSystem));
  EXPECT_TRUE(authz_.HoldsGrant(stays_name, kActionManageOS));

  const std::size_t before = PolkitChecks();
  EXPECT_TRUE(authz_.Authorize(stays_name, kActionManageSystem).has_value());
  EXPECT_EQ(PolkitChecks(), before);
}

TEST_F(AuthorizerTest, ANameChangingHandsEvictsNothing) {
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());
  // A grant held under a well-known name, asked for while nobody owns it.
  const std::string well_known = "io.quillmoor.test.Caller";
  ASSERT_TRUE(authz_.Authorize(well_known, kActionManageSystem).has_value());
  auto sentinel = Nobody();
  ASSERT_NE(sentinel, nullptr);
  const std::string sentinel_name = sentinel->UniqueName();
  ASSERT_TRUE(authz_.Authorize(sentinel_name, kActionManageSystem).has_value());

  auto owner = Open();
  ASSERT_EQ(owner->RequestName(well_known, bus::kNameFlagDoNotQueue), bus::kRequestNamePrimaryOwner);
  sentinel->Leave();  // the bus daemon announces this after the name's new owner
  ASSERT_TRUE(Eventually([&] { return !authz_.HoldsGrant(sentinel_name, kActionManageSystem); }));
  EXPECT_TRUE(authz_.HoldsGrant(well_known, kActionManageSystem));

  ASSERT_EQ(owner->ReleaseName(well_known), bus::kReleaseNameReleased);  // no owner left: that one ends it
  EXPECT_TRUE(Eventually([&] { return !authz_.HoldsGrant(well_known, kActionManageSystem); }));
  (void)owner->Close();
}

TEST_F(AuthorizerTest, PolkitGetsNoDetailsNoCancellationIdAndAReplyOfItsOwnForm) {
  polkit_->Stop();
  std::mutex mu;
  std::vector<bus::Message> checks;
  // An authority of the test's own that records each check and answers `reply`.
  auto authority = [&](std::string out_signature, std::vector<bus::Value> reply) {
    auto conn = Open();
    auto exported = conn->Export(
        "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
        {{"CheckAuthorization", "(sa{sv})sa{ss}us", std::move(out_signature),
          [&, reply](const bus::Message& call) -> base::Result<std::vector<bus::Value>> {
            std::lock_guard lock(mu);
            checks.push_back(call);
            return reply;
          }}});
    EXPECT_TRUE(exported.has_value());
    EXPECT_TRUE(Eventually([&] {
      auto r = conn->RequestName("org.freedesktop.PolicyKit1", bus::kNameFlagDoNotQueue);
      return r.has_value() && *r == bus::kRequestNamePrimaryOwner;
    }));
    return conn;
  };

  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  const std::string name = caller->UniqueName();
  auto allowing = authority("(bba{ss})", {bus::Value(bus::Struct{
                                             {bus::Value(true), bus::Value(false), bus::Value(bus::Dict{"s", "s", {}})}})});
  ASSERT_TRUE(authz_.Authorize(name, kActionManageOS).has_value());
  (void)allowing->Close();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(checks.size(), 1u);
    const std::vector<bus::Value>& args = checks[0].args;
    ASSERT_EQ(args.size(), 5u);
    const bus::Dict subject_details{"s", "v", {{bus::Value("name"), bus::Value(bus::Variant(bus::Value(name)))}}};
    EXPECT_EQ(args[0], bus::Value(bus::Struct{{bus::Value("system-bus-name"), bus::Value(subject_details)}}));
    EXPECT_EQ(args[1], bus::Value(kActionManageOS));
    EXPECT_EQ(args[2], bus::Value(bus::Dict{"s", "s", {}}));
    EXPECT_EQ(args[3], bus::Value(uint32_t{1}));
    EXPECT_EQ(args[4], bus::Value(""));
  }

  // A reply that is not polkit's result is a failed check and grants nothing.
  auto other = Nobody();
  ASSERT_NE(other, nullptr);
  auto odd = authority("b", {bus::Value(true)});
  auto r = authz_.Authorize(other->UniqueName(), kActionManageOS);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("polkit check: ")) << r.error().Text();
  EXPECT_FALSE(authz_.HoldsGrant(other->UniqueName(), kActionManageOS));
  (void)odd->Close();
}

TEST_F(AuthorizerTest, APolkitAnswerIsAwaitedWithoutTimeLimit) {
  // sd-bus's default time-out comes from SYSTEMD_BUS_TIMEOUT (one second here), read once per connection.
  std::shared_ptr<bus::Connection> conn;
  {
    testing_support::ScopedEnv timeout("SYSTEMD_BUS_TIMEOUT", "1");
    conn = Open();
  }
  Authorizer authz;
  authz.SetConn(conn);
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageOS}).has_value());
  ASSERT_TRUE(polkit_->SetDelay(1.5).has_value());
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);

  const auto start = std::chrono::steady_clock::now();
  auto r = authz.Authorize(caller->UniqueName(), kActionManageOS);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  (void)conn->Close();
}

TEST_F(AuthorizerTest, FailuresWithoutPolkitOrConnection) {
  auto caller = Nobody();
  ASSERT_NE(caller, nullptr);
  polkit_->Stop();
  auto r = authz_.Authorize(caller->UniqueName(), kActionManageSystem);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("polkit check: ")) << r.error().Text();
  EXPECT_FALSE(r.error().Is(port::ErrPermissionDenied));

  EXPECT_TRUE(authz_.Authorize(root_->UniqueName(), kActionManageSystem).has_value());  // root needs no polkit

  Authorizer unconnected;
  auto none = unconnected.Authorize(root_->UniqueName(), kActionManageSystem);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "authorization unavailable");
}

}  // namespace
}  // namespace sysbus
