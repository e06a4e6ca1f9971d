// The update poller through the tamsel program, run as an ordinary user with a
// private session bus (python-dbusmock's notification service) and a private
// system bus holding a stand-in system daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/poller_dbusmock.h"
#include "testing/poller_system_standin.h"
#include "testing/tamsel_session.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kNotifications[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

constexpr char kOneSystemUpdate[] =
    R"([{"package_id":"org.sys.Editor","name":"Editor","backend":"flatpak","scope":"system",)"
    R"("current_version":"1.0","new_version":"2.0"}])";

// Waits up to `timeout` for `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  for (auto give_up = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < give_up;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class PollerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto session = TamselSession::Create({.system_bus = true});
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
    auto mock = DBusMock::StartTemplate(session_->SessionBus(), "notification_daemon", kNotifications);
    ASSERT_TRUE(mock) << mock.error().Text();
    notifications_ = std::move(*mock);
    auto standin = SystemDaemonStandIn::Start(session_->SystemBus().Address());
    ASSERT_TRUE(standin) << standin.error().Text();
    standin_ = std::move(*standin);
    auto system_client = bus::Connection::Open(session_->SystemBus().Address());
    ASSERT_TRUE(system_client) << system_client.error().Text();
    system_client_ = *system_client;
  }
  void TearDown() override {
    if (system_client_) (void)system_client_->Close();
  }

  void StartTamsel(const std::string& settings_toml) {
    ASSERT_TRUE(session_->WriteSettings(settings_toml));
    auto started = session_->Start({"TAMSEL_DEBUG=1"});
    ASSERT_TRUE(started) << started.error().Text();
    tamsel_ = &session_->Daemon();
  }

  base::Result<std::vector<bus::Value>> SetDaemonSettings(const std::string& json) {
    return session_->Send("SetDaemonSettings", {bus::Value(json)});
  }
  // A settings change also brings the first check forward from 30 seconds.
  void CheckNow(const std::string& interval = "2s") {
    auto r = SetDaemonSettings(R"({"poller":{"interval":")" + interval + R"("}})");
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::vector<std::vector<bus::Value>> NotificationCalls(const std::string& method) {
    auto calls = MockCalls(session_->Client(), kNotifications, kNotificationsPath, method);
    EXPECT_TRUE(calls) << calls.error().Text();
    return calls.value_or(std::vector<std::vector<bus::Value>>{});
  }

  // Whether a connection of the unprivileged user is on the system bus.
  bool TamselOnSystemBus() {
    auto names = system_client_->Call(
        {}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", {}});
    if (!names || names->empty()) return false;
    for (const std::string& name : bus::ToStrings((*names)[0]).value_or(std::vector<std::string>{})) {
      if (!name.starts_with(":")) continue;
      auto uid = system_client_->GetConnectionUnixUser({}, name);
      if (uid && *uid == kNobodyUid) return true;
    }
    return false;
  }

  std::unique_ptr<TamselSession> session_;
  std::unique_ptr<DBusMock> notifications_;
  std::unique_ptr<SystemDaemonStandIn> standin_;
  std::shared_ptr<bus::Connection> system_client_;
  DaemonProcess* tamsel_ = nullptr;  // the session's, once started
};

TEST_F(PollerEndToEndTest, ShowsTheSystemDaemonsUpdatesAndWithdrawsTheNoticeWhenTheyAreGone) {
  standin_->SetReply("CheckUpdates", kOneSystemUpdate);
  StartTamsel("[poller]\ninterval = \"2s\"\nnotify = true\n");
  ASSERT_TRUE(tamsel_->WaitForOutput("remote_aggregation=true", 60s)) << tamsel_->Output();
  CheckNow();

  ASSERT_TRUE(Eventually([&] { return !NotificationCalls("Notify").empty(); })) << tamsel_->Output();
  const auto notify = NotificationCalls("Notify");
  ASSERT_EQ(notify[0].size(), 8u);
  EXPECT_EQ(notify[0][0], bus::Value("Quillmoor Store"));
  EXPECT_EQ(notify[0][1], bus::Value(uint32_t{0}));
  EXPECT_EQ(notify[0][3], bus::Value("1 update available"));
  EXPECT_EQ(notify[0][4], bus::Value("\n<b>flatpak</b>: 1\n  \u2022 Editor \u2192 2.0"));
  EXPECT_THAT(tamsel_->Output(), HasSubstr("level=INFO msg=\"poller found updates\" scope=user count=1"));
  // The OS status is asked after the packages' notice, in the same check.
  EXPECT_TRUE(Eventually([&] { return standin_->Calls("Status") >= 1; })) << "notices on: the OS status is asked";

  // The same set on the next checks shows nothing new; once it is gone the
  // notice is closed.
  standin_->SetReply("CheckUpdates", "null");
  ASSERT_TRUE(Eventually([&] { return !NotificationCalls("CloseNotification").empty(); })) << tamsel_->Output();
  EXPECT_EQ(NotificationCalls("Notify").size(), 1u);
  // The mock declares its argument as signed and logs it so.
  EXPECT_EQ(bus::ToText(NotificationCalls("CloseNotification")[0][0]), "1");
}

TEST_F(PollerEndToEndTest, AZeroIntervalNeverContactsTheSystemBus) {
  standin_->SetReply("CheckUpdates", kOneSystemUpdate);
  StartTamsel("[poller]\ninterval = \"0s\"\n");
  EXPECT_TRUE(tamsel_->WaitForOutput("level=INFO msg=\"poller disabled\"\n", 60s)) << tamsel_->Output();
  CheckNow();  // later changes do not start a poller
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(standin_->Calls("CheckUpdates"), 0);
  EXPECT_FALSE(TamselOnSystemBus());
  EXPECT_TRUE(NotificationCalls("Notify").empty());
}

TEST_F(PollerEndToEndTest, WithoutNotificationsItChecksButShowsNothingAndAsksNoOSStatus) {
  standin_->SetReply("CheckUpdates", kOneSystemUpdate);
  StartTamsel("[poller]\ninterval = \"2s\"\nnotify = false\n");
  CheckNow();
  ASSERT_TRUE(Eventually([&] { return standin_->Calls("CheckUpdates") >= 2; })) << tamsel_->Output();
  EXPECT_EQ(standin_->Calls("Status"), 0);
  EXPECT_TRUE(NotificationCalls("Notify").empty());
  EXPECT_THAT(tamsel_->Output(), HasSubstr("msg=\"poller found updates\" scope=user count=1"));

  // A cron expression that does not parse is refused before it is saved.
  auto refused = SetDaemonSettings(R"({"updates":{"auto":true,"cron":"@daily"}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "parse cron \"@daily\": descriptor \"@daily\" not accepted");
  std::ifstream saved(session_->SettingsFile());
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("@daily")));
  EXPECT_THAT(tamsel_->Output(), ::testing::Not(HasSubstr("poller apply failed")));
}

}  // namespace
}  // namespace testing_support
