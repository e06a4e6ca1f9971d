// The authorizer against python-dbusmock's polkit on a private system bus, with
// callers running as root (the test process) and as user 65534.
#include "internal/adapter/dbus/system/authorizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// A burst of departures, all announced at once by the bus daemon: every grant
// goes with its caller, none stays behind.
TEST_F(AuthorizerTest, NoDepartureIsLostInABurst) {
  ASSERT_TRUE(polkit_->SetAllowed({kActionManageSystem}).has_value());
  constexpr int kCallers = 200;
  std::vector<std::string> names;
  for (int i = 0; i < kCallers; ++i) names.push_back("io.quillmoor.test.Caller" + std::to_string(i));
  // Granted while nobody owns them, then taken by one connection...
  for (const std::string& name : names) ASSERT_TRUE(authz_.Authorize(name, kActionManageSystem).has_value()) << name;
  auto owner = Open();
  for (const std::string& name : names) {
    ASSERT_EQ(owner->RequestName(name, bus::kNameFlagDoNotQueue), bus::kRequestNamePrimaryOwner) << name;
  }
  // ...which leaves: the bus daemon announces every name's departure at once.
  ASSERT_TRUE(owner->Close().has_value());
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& name : names) {
      if (authz_.HoldsGrant(name, kActionManageSystem)) return false;
    }
    return true;
  }));
}

// The polkit authority of the test: it answers every check at once, allowing
// it, except those of the callers it is told to hold, which wait until Release.
class HoldingAuthority {
 public:
  explicit HoldingAuthority(std::shared_ptr<bus::Connection> conn) : conn_(std::move(conn)) {}
  // Handlers run on the bus layer's threads, which closing the connection
  // does not wait for: a released handler still needs the lock and the
  // condition on its way out, so they must outlive it.
  ~HoldingAuthority() {
    {
      std::unique_lock lock(mu_);
      released_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return handling_ == 0; });
    }
    (void)conn_->Close();
  }

  base::Result<void> Export() {
    auto handler = [this](const bus::Message& call) -> base::Result<std::vector<bus::Value>> {
      const std::string subject = SubjectName(call);
      std::unique_lock lock(mu_);
      if (held_.contains(subject)) {
        ++waiting_;
        ++handling_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        --handling_;
        cv_.notify_all();
      }
      return std::vector<bus::Value>{
          bus::Value(bus::Struct{{bus::Value(true), bus::Value(false), bus::Value(bus::Dict{"s", "s", {}})}})};
    };
    if (auto r = conn_->Export("/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
                               {{"CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", handler}});
        !r) {
      return r;
    }
    return base::Ok();
  }
  void Hold(const std::string& caller) {
    std::lock_guard lock(mu_);
    held_.insert(caller);
  }
  // Waits until `n` held checks have arrived.
  bool Waiting(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing_support::kPatience, [&] { return waiting_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static std::string SubjectName(const bus::Message& call) {
    const auto* subject = call.args.at(0).Get<bus::Struct>();
    const bus::Value* name = subject->fields.at(1).Get<bus::Dict>()->Find("name");
    return name != nullptr ? name->Get<bus::Variant>()->inner().GetOr(std::string()) : "";
  }

  std::shared_ptr<bus::Connection> conn_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::size_t waiting_ = 0;
  std::size_t handling_ = 0;  // held handlers not yet on their way out
  bool released_ = false;
};

class AuthorizerHeldTest : public AuthorizerTest {
 protected:
  void SetUp() override {
    AuthorizerTest::SetUp();
    if (HasFatalFailure()) return;
    polkit_->Stop();
    // polkit takes every check as it comes: the stand-in, one caller of this
    // process's bus layer, may hold more of them than one member's part of a
    // user's threads.
    bus::LetOneUserUseAllCallThreads();
    authority_conn_ = Open();
    authority_ = std::make_unique<HoldingAuthority>(authority_conn_);
    ASSERT_TRUE(authority_->Export().has_value());
    ASSERT_TRUE(Eventually([&] {
      auto r = authority_conn_->RequestName("org.freedesktop.PolicyKit1", bus::kNameFlagDoNotQueue);
      return r.has_value() && *r == bus::kRequestNamePrimaryOwner;
    }));
  }
  void TearDown() override {
    if (authority_) authority_->Release();
    for (auto& check : checks_) check.wait();
    AuthorizerTest::TearDown();
  }

  // Starts `n` checks of `caller` on threads of their own.
  void Ask(Authorizer& authz, const std::string& caller, int n) {
    for (int i = 0; i < n; ++i) {
      checks_.push_back(std::async(std::launch::async, [&authz, caller] {
        return authz.Authorize(caller, kActionManageSystem);
      }));
    }
  }
  // Waits until `n` of the checks have ended and takes them: each must have
  // failed at once as one too many.
  void ExpectRefused(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    auto ended = [](auto& check) { return check.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    while (static_cast<std::size_t>(std::count_if(checks_.begin(), checks_.end(), ended)) < n &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::size_t refused = 0;
    for (auto& check : checks_) {
      if (!ended(check)) continue;
      auto r = check.get();
      ++refused;
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrTooManyChecks)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), "too many authorization checks pending");
    }
    EXPECT_EQ(refused, n);
    std::erase_if(checks_, [](const auto& check) { return !check.valid(); });
  }

  std::unique_ptr<HoldingAuthority> authority_;
  std::shared_ptr<bus::Connection> authority_conn_;
  std::optional<Authorizer> limited_;  // an authorizer of other limits, when a test needs one
  std::vector<std::future<base::Result<void>>> checks_;
};

TEST_F(AuthorizerHeldTest, ACallerWhoseChecksPolkitNeverAnswersCannotLockOthersOut) {
  auto hostile = Nobody();
  auto other = Nobody();
  ASSERT_TRUE(hostile && other);
  authority_->Hold(hostile->UniqueName());
  const CheckLimits limits;
  Ask(authz_, hostile->UniqueName(), static_cast<int>(limits.per_caller) + 3);
  ASSERT_TRUE(authority_->Waiting(limits.per_caller));
  ExpectRefused(3);

  // Another caller's check still reaches polkit and is granted.
  auto passed = authz_.Authorize(other->UniqueName(), kActionManageSystem);
  EXPECT_TRUE(passed.has_value()) << passed.error().Text();
  EXPECT_TRUE(authz_.HoldsGrant(other->UniqueName(), kActionManageSystem));

  // Once polkit answers, the held checks pass and the caller may ask again.
  authority_->Release();
  for (auto& check : checks_) EXPECT_TRUE(check.get().has_value());
  checks_.clear();
  EXPECT_TRUE(authz_.Authorize(hostile->UniqueName(), kActionManageSystem).has_value());
}

TEST_F(AuthorizerHeldTest, AUserIsBoundedOverAllOfItsConnections) {
  Authorizer& authz = limited_.emplace(CheckLimits{.per_caller = 1, .per_user = 2});
  authz.SetConn(server_conn_);
  auto first = Nobody();
  auto second = Nobody();
  auto third = Nobody();
  ASSERT_TRUE(first && second && third);
  for (const auto* caller : {first.get(), second.get(), third.get()}) authority_->Hold(caller->UniqueName());
  Ask(authz, first->UniqueName(), 1);
  Ask(authz, second->UniqueName(), 1);
  ASSERT_TRUE(authority_->Waiting(2));
  auto third_check = authz.Authorize(third->UniqueName(), kActionManageSystem);  // the same user: one too many
  ASSERT_FALSE(third_check.has_value());
  EXPECT_TRUE(third_check.error().Is(ErrTooManyChecks));
  authority_->Release();
  for (auto& check : checks_) EXPECT_TRUE(check.get().has_value());
  checks_.clear();
}

// A polkit answer that never comes (the bus dropped it, or polkit hangs)
// ends at the time limit: the call is refused with a clear error, nothing is
// granted, and the check no longer counts against its caller.
TEST_F(AuthorizerHeldTest, AnAnswerThatNeverComesRefusesAtTheTimeLimitAndGrantsNothing) {
  Authorizer& authz = limited_.emplace(CheckLimits{.per_caller = 1, .polkit_answer = std::chrono::milliseconds(300)});
  authz.SetConn(server_conn_);
  auto caller = Nobody();
  ASSERT_TRUE(caller);
  authority_->Hold(caller->UniqueName());
  for (int i = 0; i < 2; ++i) {
    auto r = authz.Authorize(caller->UniqueName(), kActionManageSystem);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "polkit check: Method call timed out") << i;
    EXPECT_EQ(bus::ErrorName(r.error()), bus::kErrorNoReply);
    EXPECT_FALSE(authz.HoldsGrant(caller->UniqueName(), kActionManageSystem));
  }
  EXPECT_EQ(authz.Callers(), 0u);
}

// Polkit's answer for a caller that has left by then grants nothing: no
// departure would ever come to remove it.
TEST_F(AuthorizerHeldTest, ACallerThatLeavesWhilePolkitHoldsItsAnswerIsGrantedNothing) {
  auto leaving = Nobody();
  auto sentinel = Nobody();
  ASSERT_TRUE(leaving && sentinel);
  const std::string leaving_name = leaving->UniqueName();
  const std::string sentinel_name = sentinel->UniqueName();
  ASSERT_TRUE(authz_.Authorize(sentinel_name, kActionManageSystem).has_value());
  authority_->Hold(leaving_name);
  Ask(authz_, leaving_name, 2);  // two answers, so the departure must outlast the first
  ASSERT_TRUE(authority_->Waiting(2));

  leaving->Leave();
  sentinel->Leave();  // announced after the held caller's departure
  ASSERT_TRUE(Eventually([&] { return !authz_.HoldsGrant(sentinel_name, kActionManageSystem); }));
  authority_->Release();
  for (auto& check : checks_) check.wait();
  checks_.clear();

  EXPECT_FALSE(authz_.HoldsGrant(leaving_name, kActionManageSystem));
  EXPECT_EQ(authz_.Callers(), 0u);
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

TEST_F(AuthorizerTest, APolkitAnswerIsAwaitedPastTheLibrarysDefaultTimeOut) {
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
  auto missing = Authorize(nullptr, root_->UniqueName(), kActionManageSystem);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "authorization unavailable");
}

}  // namespace
}  // namespace sysbus
