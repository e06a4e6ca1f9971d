// The package operations with the real `flatpak` against an offline
// repository, in throwaway user and system installations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "internal/adapter/flatpak/adapter.h"
#include "internal/adapter/flatpak/fake_flatpak_test_util.h"
#include "internal/adapter/flatpak/output_parsing.h"
#include "pkg/base/text.h"
#include "testing/flatpak_repo.h"

namespace flatpak {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::FlatpakHome;
using testing_support::FlatpakRepo;

// The tests look for this name as a substring of the remotes listing, so no other remote in the
// installation may contain it.
constexpr const char* kRemote = "testrepo";

// Each test runs once per scope, and the parameter is the scope text handed to the adapter.
// GoogleTest builds a new fixture for each run, so the home, index and adapter start fresh, while
// the repository comes from Shared(). Tests therefore compare with repo_->Version() instead of a
// fixed number.
class RealFlatpakTest : public ::testing::TestWithParam<const char*> {
 protected:
  // A failed ASSERT here returns early, and GoogleTest then skips the test body, so tests may use
  // the members without checking them. The home must be created before Installation(), which
  // dereferences it.
  void SetUp() override {
    auto repo = FlatpakRepo::Shared();
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    auto home = FlatpakHome::Create();
    ASSERT_TRUE(home) << home.error().Text();
    home_ = std::move(*home);

    // Index and adapter get the same scope and installation directory. The fixture keeps its own
    // handle on the index so a test can look up what the adapter's Refresh loaded.
    appstream::FlatpakIndexOptions index_options;
    index_options.installation_dir = Installation();
    index_ = appstream::NewFlatpakIndex(Scope(), index_options);
    Options options;
    // The flatpakref test checks that this directory is empty after an install.
    options.temp_dir = temp_.path();
    options.installation_dir = Installation();
    adapter_ = New(Scope(), &emitter_, index_, nullptr, options);
  }

  std::string Scope() const { return GetParam(); }
  std::string Flag() const { return Scope() == storeapi::kScopeSystem ? "--system" : "--user"; }
  std::string Installation() const {
    return Scope() == storeapi::kScopeSystem ? home_->SystemInstallation() : home_->UserInstallation();
  }

  // What `flatpak info` says of the app: its "Version" and "Origin" lines.
  std::map<std::string, std::string> AppInfo() const {
    // The map is returned by value, so AppInfo()["Origin"] works on a temporary. A missing key
    // gives an empty text, which makes the comparison fail instead of throwing.
    std::map<std::string, std::string> fields;
    auto out = home_->Flatpak({Flag(), "info", FlatpakRepo::kAppID});
    // A failed command gives an empty map, and AppInstalled() reads that as "not installed".
    if (!out) return fields;
    for (const std::string& line : base::NonEmptyLines(*out)) {
      // Lines that don't split into a key and a value are skipped.
      if (auto kv = splitKV(line)) fields[kv->key] = kv->value;
    }
    return fields;
  }
  bool AppInstalled() const { return !AppInfo().empty(); }

  std::string Remotes() const {
    auto out = home_->Flatpak({Flag(), "remotes", "--columns=name"});
    return out ? *out : "";
  }

  // The counter is shared by all tests of the process: the first call gives "2.1", the next "2.2".
  // Without that, the run for the second scope could publish a version that the repository already
  // has.
  static std::string NextVersion() {
    static std::atomic<int> counter{1};
    return "2." + std::to_string(counter++);
  }

  // Not owned by the fixture, unlike the home.
  FlatpakRepo* repo_ = nullptr;
  std::unique_ptr<FlatpakHome> home_;
  testing::TempDir temp_;
  testing::RecordingEmitter emitter_;
  std::shared_ptr<appstream::FlatpakIndex> index_;
  // Declared last and so destroyed first, while the emitter, index and temporary directory it was
  // given still exist.
  std::unique_ptr<Adapter> adapter_;
};

// Runs add, add again, remove and remove again on one remote, checking the result through the
// tool's own listing and not through the adapter.
TEST_P(RealFlatpakTest, RemotesAreAddedAndRemoved) {
  ASSERT_TRUE(adapter_->AddRepository({}, kRemote, repo_->RepoFileUrl()));
  EXPECT_THAT(Remotes(), HasSubstr(kRemote));
  // Adding a name that exists is no error.
  ASSERT_TRUE(adapter_->AddRepository({}, kRemote, repo_->RepoFileUrl()));

  ASSERT_TRUE(adapter_->RemoveRepository({}, kRemote));
  EXPECT_THAT(Remotes(), Not(HasSubstr(kRemote)));
  // Removing it again is the tool's failure, passed on unchanged.
  auto again = adapter_->RemoveRepository({}, kRemote);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "exit status 1");
}

// Walks one app through its whole life. The steps build on each other: each one needs the state
// that the step before it left in the installation.
TEST_P(RealFlatpakTest, AnAppIsInstalledUpdatedReinstalledAndRemoved) {
  ASSERT_TRUE(adapter_->AddRepository({}, kRemote, repo_->RepoFileUrl()));

  // The refresh fetches the remote's catalogue and loads it into the index.
  ASSERT_TRUE(adapter_->Refresh({}));
  const auto entry = index_->Lookup(FlatpakRepo::kAppID);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Name, FlatpakRepo::kAppName);
  EXPECT_EQ(entry->Summary, FlatpakRepo::kAppSummary);
  EXPECT_EQ(index_->RemoteFor(FlatpakRepo::kAppID), kRemote);

  auto installed = adapter_->Install({}, "op-install", FlatpakRepo::kAppID);
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(AppInfo()["Origin"], kRemote);
  EXPECT_EQ(AppInfo()["Version"], repo_->Version());
  EXPECT_THAT(emitter_.progress(), Contains(Field(&testing::Progress::message, HasSubstr(FlatpakRepo::kAppID))));
  // This loop has to run before the later operations, whose events would carry other operation
  // ids.
  for (const auto& p : emitter_.progress()) {
    EXPECT_EQ(p.op_id, "op-install");
    EXPECT_EQ(p.fraction, 0.0);
  }

  // The queries read the tool's real output.
  auto listed = adapter_->ListInstalled({});
  // There are two levels to check: the call may fail, or succeed with an absent list. The message
  // tells which of them happened.
  ASSERT_TRUE(listed && *listed) << (listed ? "absent" : listed.error().Text());
  // The runtime is installed too, as the clean-up check below shows, but only the app may be
  // listed.
  ASSERT_EQ((*listed)->size(), 1u);
  const storeapi::InstalledPackage& app = (**listed)[0];
  EXPECT_EQ(app.ID, FlatpakRepo::kAppID);
  EXPECT_EQ(app.Name, FlatpakRepo::kAppName);
  EXPECT_EQ(app.Version, repo_->Version());
  EXPECT_GT(app.InstalledSize, 0);
  EXPECT_EQ(app.Scope, Scope());
  EXPECT_EQ(app.DesktopIDs, std::vector<std::string>{std::string(FlatpakRepo::kAppID) + ".desktop"});
  auto details = adapter_->GetDetails({}, FlatpakRepo::kAppID);
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->Version, repo_->Version());
  EXPECT_EQ((*details)->License, FlatpakRepo::kAppLicense);
  EXPECT_GT((*details)->InstalledSize, 0);
  auto remotes = adapter_->ListRepositories({});
  ASSERT_TRUE(remotes && *remotes);
  // The repository was added by the URL of its description file, yet the listing must report the
  // URL of the repository itself.
  EXPECT_THAT(**remotes, Contains(storeapi::Repository{kRemote, FlatpakRepo::kRepoTitle, repo_->Url(), "flatpak",
                                                       Scope(), true}));

  // Publishing after the install puts the installed app behind the remote, so there is something
  // to update.
  const std::string version = NextVersion();
  ASSERT_TRUE(repo_->Publish(version));
  auto updates = adapter_->CheckUpdates({});
  ASSERT_TRUE(updates && *updates);
  EXPECT_THAT(**updates, Contains(Field(&storeapi::UpdateInfo::PackageID, FlatpakRepo::kAppID)));
  auto updated = adapter_->ApplyUpdate({}, "op-update", FlatpakRepo::kAppID);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(AppInfo()["Version"], version);

  auto reinstalled = adapter_->Reinstall({}, "op-reinstall", FlatpakRepo::kAppID);
  ASSERT_TRUE(reinstalled) << reinstalled.error().Text();
  EXPECT_EQ(AppInfo()["Origin"], kRemote);

  auto removed = adapter_->Uninstall({}, "op-uninstall", FlatpakRepo::kAppID);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(AppInstalled());

  // The runtime is left behind unused until the clean-up.
  ASSERT_TRUE(home_->Flatpak({Flag(), "info", FlatpakRepo::kRuntimeID}));
  ASSERT_TRUE(adapter_->Clean({}));
  // `flatpak info` fails for a ref that isn't installed, so a false result means the runtime is
  // gone.
  EXPECT_FALSE(home_->Flatpak({Flag(), "info", FlatpakRepo::kRuntimeID}));

  // A second removal fails with the tool's status.
  auto again = adapter_->Uninstall({}, "op-again", FlatpakRepo::kAppID);
  ASSERT_FALSE(again);
  // The package operation puts its full command line before the status, whereas RemoveRepository
  // gives the bare status.
  EXPECT_EQ(again.error().Text(),
            std::string("flatpak uninstall -y --noninteractive -- ") + FlatpakRepo::kAppID + ": exit status 1");
}

TEST_P(RealFlatpakTest, UpdatingEverythingPicksUpANewCommit) {
  // The remote is added with the tool itself and the plain repository URL, so this test doesn't
  // depend on AddRepository.
  ASSERT_TRUE(home_->Flatpak({Flag(), "remote-add", "--no-gpg-verify", kRemote, repo_->Url()}));
  ASSERT_TRUE(adapter_->InstallBatch({}, "op", {FlatpakRepo::kAppID}));
  const std::string version = NextVersion();
  ASSERT_TRUE(repo_->Publish(version));
  // No package id is passed, so the new version must be found by the update itself.
  auto updated = adapter_->ApplyAllUpdates({}, "op");
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(AppInfo()["Version"], version);
  ASSERT_TRUE(adapter_->UninstallBatch({}, "op", {FlatpakRepo::kAppID}));
  EXPECT_FALSE(AppInstalled());
}

// No remote is added beforehand: the name "hello-origin" goes into the ref text and must come back
// as both the app's origin and a configured remote.
TEST_P(RealFlatpakTest, AFlatpakrefInstallAddsItsRemoteAndLeavesNoFileBehind) {
  auto installed = adapter_->InstallFlatpakref({}, "op", repo_->FlatpakrefText("hello-origin"));
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(AppInfo()["Origin"], "hello-origin");
  EXPECT_THAT(Remotes(), HasSubstr("hello-origin"));
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

// The fresh installation has no remote, so the app id can't be resolved and the tool exits with
// status 1.
TEST_P(RealFlatpakTest, InstallingFromAnUnknownRemoteFails) {
  auto installed = adapter_->Install({}, "op", FlatpakRepo::kAppID);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(),
            std::string("flatpak install -y --noninteractive -- ") + FlatpakRepo::kAppID + ": exit status 1");
  // Progress is reported even for an operation that fails.
  EXPECT_FALSE(emitter_.progress().empty());
}

// The lambda uses the scope as the suffix of the test name, which GoogleTest requires to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Scopes, RealFlatpakTest, ::testing::Values(storeapi::kScopeUser, storeapi::kScopeSystem),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace flatpak
