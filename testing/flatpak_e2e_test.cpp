// The whole Flatpak path over the bus: `tamsel`, run as an ordinary user on a
// private session bus, against an offline repository added as a user remote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/empty_feed.h"
#include "testing/flatpak_repo.h"
#include "testing/tamsel_session.h"

namespace testing_support {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

constexpr const char* kRemote = "testrepo";

class FlatpakEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto repo = FlatpakRepo::Shared();
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    // Flatpak asks the system bus (parental controls) before it installs for
    // an ordinary user; a bus without services lets it go on.
    auto session = TamselSession::Create({.system_bus = true, .flatpak_home = true});
    ASSERT_TRUE(session) << session.error().Text();
    tamsel_ = std::move(*session);
    // No poller: nothing but the calls below runs the tool.
    ASSERT_TRUE(tamsel_->WriteSettings("[poller]\ninterval = \"0s\"\n"));
    auto started = tamsel_->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  // The signals of one Flatpak operation: its progress reports carry no fraction.
  OperationSignals WaitForOperation(const std::string& op_id) {
    OperationSignals outcome = tamsel_->WaitForCompletion(op_id);
    EXPECT_THAT(outcome.progress, Each(Pair(0.0, _)));
    return outcome;
  }

  FlatpakRepo* repo_ = nullptr;
  std::unique_ptr<TamselSession> tamsel_;
  testing_support::EmptyAppImageFeed feed_;
};

TEST_F(FlatpakEndToEndTest, SearchInstallUpdateAndRemoveAnAppOverTheBus) {
  const std::string app = FlatpakRepo::kAppID;

  // The backend is there and sees the tool.
  const auto backends = Decode<std::vector<storeapi::BackendInfo>>(tamsel_->Call("ListBackends"));
  EXPECT_THAT(backends, Contains(AllOf(Field(&storeapi::BackendInfo::Backend, "flatpak"),
                                       Field(&storeapi::BackendInfo::Available, true),
                                       Field(&storeapi::BackendInfo::Scope, "user"),
                                       Field(&storeapi::BackendInfo::Disabled, false))));

  // The repository becomes a user remote, and its catalogue is fetched.
  auto added =
      tamsel_->Send("AddRepository", {bus::Value("flatpak"), bus::Value(kRemote), bus::Value(repo_->RepoFileUrl())});
  ASSERT_TRUE(added) << added.error().Text();
  tamsel_->Call("AddRepository", {bus::Value("appimage"), bus::Value("feed"), bus::Value(feed_.URL())});
  tamsel_->Call("Refresh");
  const auto repos =
      Decode<std::vector<storeapi::Repository>>(tamsel_->Call("ListRepositories", {bus::Value("flatpak")}));
  EXPECT_THAT(repos, Contains(Field(&storeapi::Repository::URL, repo_->Url())));

  // Search finds the app with its catalogue name and summary.
  const auto found = Decode<std::vector<storeapi::SearchResult>>(tamsel_->Call("Search", {bus::Value("Hello")}));
  const auto hit = std::find_if(found.begin(), found.end(), [&](const auto& r) { return r.ID == app; });
  ASSERT_NE(hit, found.end()) << tamsel_->Call("Search", {bus::Value("Hello")});
  EXPECT_EQ(hit->Name, FlatpakRepo::kAppName);
  EXPECT_EQ(hit->Summary, FlatpakRepo::kAppSummary);
  EXPECT_EQ(hit->Backend, "flatpak");

  // GetDetails describes it from the catalogue.
  const auto details = Decode<storeapi::Package>(tamsel_->Call("GetDetails", {bus::Value(app), bus::Value("flatpak")}));
  EXPECT_EQ(details.ID, app);
  EXPECT_EQ(details.Name, FlatpakRepo::kAppName);
  EXPECT_EQ(details.Summary, FlatpakRepo::kAppSummary);
  EXPECT_EQ(details.License, FlatpakRepo::kAppLicense);
  ASSERT_TRUE(details.AppStream);
  EXPECT_EQ(details.AppStream->OriginRemote, kRemote);

  // Install returns an operation id, then progress and a successful completion.
  const std::string install_id = tamsel_->Call("Install", {bus::Value(app), bus::Value("")});
  ASSERT_FALSE(install_id.empty());
  const OperationSignals installed = WaitForOperation(install_id);
  ASSERT_TRUE(installed.completed) << tamsel_->Output();
  EXPECT_TRUE(installed.success) << installed.error;
  EXPECT_THAT(installed.progress, Not(IsEmpty()));
  EXPECT_THAT(installed.progress, Contains(Pair(_, HasSubstr(app))));

  // The installed list shows it with its desktop entry; its icon is a file of
  // the installation (the catalogue's cached one, which takes precedence).
  const auto listed = Decode<std::vector<storeapi::InstalledPackage>>(tamsel_->Call("ListInstalled"));
  const auto mine = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.ID == app; });
  ASSERT_NE(mine, listed.end());
  EXPECT_EQ(mine->Name, FlatpakRepo::kAppName);
  EXPECT_EQ(mine->Version, repo_->Version());
  EXPECT_EQ(mine->Scope, "user");
  EXPECT_EQ(mine->DesktopIDs, std::vector<std::string>{app + ".desktop"});
  EXPECT_THAT(mine->IconURL, ::testing::StartsWith("file://" + tamsel_->Flatpak().UserInstallation() + "/"));

  // A new commit in the repository is seen as an update.
  ASSERT_TRUE(repo_->Publish("9.0"));
  const auto updates = Decode<std::vector<storeapi::UpdateInfo>>(tamsel_->Call("CheckUpdates"));
  EXPECT_THAT(updates, Contains(Field(&storeapi::UpdateInfo::PackageID, app)));

  // Uninstall removes it.
  const std::string uninstall_id = tamsel_->Call("Uninstall", {bus::Value(app), bus::Value("")});
  ASSERT_FALSE(uninstall_id.empty());
  const OperationSignals removed = WaitForOperation(uninstall_id);
  ASSERT_TRUE(removed.completed) << tamsel_->Output();
  EXPECT_TRUE(removed.success) << removed.error;
  const auto after = Decode<std::vector<storeapi::InstalledPackage>>(tamsel_->Call("ListInstalled"));
  EXPECT_THAT(after, Not(Contains(Field(&storeapi::InstalledPackage::ID, app))));
}

TEST_F(FlatpakEndToEndTest, AFailedInstallIsReportedInTheCompletion) {
  // No remote offers the app.
  const std::string op_id = tamsel_->Call("Install", {bus::Value(FlatpakRepo::kAppID), bus::Value("flatpak")});
  ASSERT_FALSE(op_id.empty());
  const OperationSignals outcome = WaitForOperation(op_id);
  ASSERT_TRUE(outcome.completed) << tamsel_->Output();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error, std::string("flatpak install -y --noninteractive -- ") + FlatpakRepo::kAppID +
                               ": exit status 1");
}

}  // namespace
}  // namespace testing_support
