// SystemRemote and SystemOSStatus against a stand-in system daemon on a
// private system bus.
#include "internal/adapter/poller/system_remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/poller_system_standin.h"
#include "testing/private_bus.h"

namespace poller {
namespace {

using ::testing::HasSubstr;

class SystemRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start(testing_support::BusType::kSystem);
    // A failed ASSERT returns from SetUp at once and leaves the later members null, which TearDown
    // has to cope with.
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    auto s = testing_support::SystemDaemonStandIn::Start(bus_->Address());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    standin_ = std::move(*s);
    auto c = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn_ = *c;
    remote_ = std::make_unique<SystemRemote>(
        std::make_unique<storeapi::SystemClient>(storeapi::SystemStoreTarget(), conn_));
  }
  void TearDown() override {
    // The remote goes first because its client still uses the connection closed on the next line.
    remote_.reset();
    if (conn_) (void)conn_->Close();
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::SystemDaemonStandIn> standin_;
  std::shared_ptr<bus::Connection> conn_;
  std::unique_ptr<SystemRemote> remote_;
};

TEST_F(SystemRemoteTest, ListsTheSystemDaemonsUpdates) {
  standin_->SetReply("CheckUpdates", R"([{"package_id":"org.sys.Editor","name":"Editor","backend":"flatpak",)"
                                     R"("scope":"system","current_version":"1","new_version":"2"}])");
  auto updates = remote_->CheckUpdates({});
  ASSERT_TRUE(updates.has_value()) << updates.error().Text();
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ((*updates)[0].PackageID, "org.sys.Editor");
  EXPECT_EQ((*updates)[0].Scope, "system");

  // A JSON null must read as an empty list, not as an error.
  standin_->SetReply("CheckUpdates", "null");
  updates = remote_->CheckUpdates({});
  ASSERT_TRUE(updates.has_value()) << updates.error().Text();
  EXPECT_TRUE(updates->empty());
}

TEST_F(SystemRemoteTest, IsBusyOnlyWhileTheSystemDaemonRunsAnUpdate) {
  // Maps the raw reply to the expected answer. In the fourth case the update comes second, after
  // an install, so the search must go past the first operation; a reply that is not JSON must also
  // come out as not busy.
  const std::map<std::string, bool> cases = {
      {"[]", false},
      {"null", false},
      {R"([{"id":"1","type":"install","state":"running"}])", false},
      {R"([{"id":"1","type":"install","state":"pending"},{"id":"2","type":"update","state":"pending"}])", true},
      {"not json", false},
  };
  for (const auto& [ops, busy] : cases) {
    standin_->SetReply("ListActiveOperations", ops);
    EXPECT_EQ(remote_->UpdateInProgress({}), busy) << ops;
  }
}

TEST_F(SystemRemoteTest, ASystemDaemonThatIsNotThereIsNeverBusy) {
  // The bus and connection stay up with nobody to answer, so the client exists but its calls fail:
  // the busy check turns that into false, while the update list reports the error.
  standin_.reset();
  EXPECT_FALSE(remote_->UpdateInProgress({}));
  auto updates = remote_->CheckUpdates({});
  ASSERT_FALSE(updates.has_value());
  EXPECT_THAT(updates.error().Text(), HasSubstr("check updates"));

  // Without a system bus at all: no updates, never busy.
  SystemRemote none(nullptr);
  auto empty = none.CheckUpdates({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(none.UpdateInProgress({}));
  EXPECT_TRUE(none.Close().has_value());
}

TEST_F(SystemRemoteTest, TheOSStatusComesFromTheOSObject) {
  standin_->SetReply("Status", R"({"staged":{"version":"42.1","digest":"sha256:aa"},"update_available":true,)"
                               R"("available_version":"42.1"})");
  // Shares the fixture's connection but addresses the OS target; as a local it is gone before
  // TearDown closes that connection.
  SystemOSStatus os(std::make_unique<storeapi::SystemOSClient>(storeapi::SystemOSTarget(), conn_));
  auto status = os.Status({});
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  ASSERT_TRUE(status->Staged.has_value());
  EXPECT_EQ(status->Staged->Digest, "sha256:aa");
  EXPECT_TRUE(status->UpdateAvailable);
  // One Status call must reach the daemon exactly once, with no extra query or retry.
  EXPECT_EQ(standin_->Calls("Status"), 1);
}

}  // namespace
}  // namespace poller
