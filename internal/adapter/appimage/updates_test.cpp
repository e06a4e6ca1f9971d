// Update checks, updates and update sources against loopback release servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "internal/core/port/errors.h"

namespace appimage {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Answer;
using testutil::ReadWhole;

// The last field is a pattern that Demo-2.0-x86_64.AppImage.zsync matches, and owner and demo
// return in the release path the tests serve.
constexpr const char* kGithubInfo = "gh-releases-zsync|owner|demo|latest|Demo-*x86_64.AppImage.zsync";

class UpdatesTest : public testutil::AdapterFixture {
 protected:
  // With a proxy set in the environment, requests to the loopback server could be sent elsewhere.
  static void SetUpTestSuite() { testutil::ClearProxyVariables(); }
  void SetUp() override {
    AdapterFixture::SetUp();
    Options options;
    // Release lookups go to the loopback server, so a test decides what the latest release is.
    options.providers.github_api = server_.Base();
    Make({"", 2, "error"}, storeapi::kScopeUser, options);
  }

  // The sample app at `version`; a newer one is larger, so sizes tell them apart.
  std::string BuildDemo(const std::string& version, const std::string& update_info, const std::string& file) {
    testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
    std::string& entry = spec.files["Demo.desktop"];
    // 22 is the length of "X-AppImage-Version=1.0". If the sample entry loses that text, find
    // gives npos and replace throws, so the sample and this line must change together.
    entry.replace(entry.find("X-AppImage-Version=1.0"), 22, "X-AppImage-Version=" + version);
    spec.update_info = update_info;
    // Any version but 1.0 gets the larger payload, 0.9 included.
    if (version != "1.0") spec.payload_bytes = 20000;
    return Build(spec, file);
  }

  // The file is read at the time of the call. Serving another file at the same target changes what
  // an installed app's source address delivers, which the Alpha case below relies on.
  std::string Serve(const std::string& built, const std::string& target) {
    server_.Set(target, Answer{.body = ReadWhole(built)});
    return server_.URL(target);
  }

  // Filters by operation id, so a test that looks at progress gives the operation an id of its
  // own, apart from the "op" used for installs.
  std::vector<std::string> Progress(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& s : emitter_.Signals()) {
      if (s.id == op) out.push_back(s.text);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so answers and request counts don't carry over.
  testutil::LoopbackServer server_;
};

// Follows one app through 0.9, 1.0 and 2.0 and back to 0.9, checking the stored row and the file's
// bytes along the way.
TEST_F(UpdatesTest, GithubSourceIsCheckedUpdatedAndRolledBack) {
  Options options;
  options.providers.github_api = server_.Base();
  Make({"", 2, "replace"}, storeapi::kScopeUser, options);
  const std::string v0 = BuildDemo("0.9", kGithubInfo, "Demo-0.9.AppImage");
  const std::string v1 = BuildDemo("1.0", kGithubInfo, "Demo-1.0.AppImage");
  const std::string v2 = BuildDemo("2.0", kGithubInfo, "Demo-2.0-x86_64.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", Serve(v0, "/files/Demo-0.9.AppImage")));
  ASSERT_TRUE(adapter_->Install({}, "op", Serve(v1, "/files/Demo-1.0.AppImage")));  // archives 0.9
  const std::string asset = Serve(v2, "/files/Demo-2.0-x86_64.AppImage");
  // The size is taken from the built file, so the release entry agrees with what the asset address
  // delivers. No answer is set for the .zsync address; the test just expects it to be recorded.
  server_.Set("/repos/owner/demo/releases/latest",
              Answer{.body = R"({"tag_name":"v2.0","assets":[
                {"name":"Demo-2.0-x86_64.AppImage","size":)" + std::to_string(fs::file_size(v2)) +
                             R"(,"browser_download_url":")" + asset + R"("},
                {"name":"Demo-2.0-x86_64.AppImage.zsync","size":10,"browser_download_url":")" + asset +
                             R"(.zsync"}]})"});

  auto updates = adapter_->CheckUpdates({});
  // Two things are tested: that the check succeeded, and that its list is not null, as it is when
  // there is nothing to list.
  ASSERT_TRUE(updates && *updates) << (updates ? "none" : updates.error().Text());
  // The tag is v2.0, yet the version is expected without the v.
  EXPECT_THAT(**updates, ElementsAre(storeapi::UpdateInfo{"Demo", "Demo App", "appimage", "user", "1.0", "2.0", 0}));
  // The check also writes the version it found to the row; the update below has to clear it again.
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->availableVersion, "2.0");

  ASSERT_TRUE(adapter_->ApplyUpdate({}, "up", "Demo"));
  EXPECT_EQ(Progress("up").front(), "resolving update for Demo");
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row);
  EXPECT_EQ(ReadWhole(row->appimagePath), ReadWhole(v2));
  EXPECT_EQ(row->version, "2.0");
  // The source moves from the address 1.0 was installed from to the release asset.
  EXPECT_EQ(row->sourceURL, asset);
  EXPECT_EQ(row->zsyncURL, asset + ".zsync");
  EXPECT_EQ(row->availableVersion, "");
  // SetUpdateSource is never called here, so the provider stems from the update information built
  // into the AppImage.
  EXPECT_EQ(row->updateProvider, "github");

  // The update replaced 1.0 without archiving it: 0.9 is the one version to go back to.
  auto versions = adapter_->ListVersions({}, "Demo");
  ASSERT_TRUE(versions && *versions);
  ASSERT_EQ((*versions)->size(), 1u);
  EXPECT_EQ((**versions)[0].Version, "0.9");

  // An empty version picks the archive with the latest archived_at, here 0.9.
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", ""));
  EXPECT_EQ(ReadWhole(lookupInstalledFull(*db_, "Demo")->appimagePath), ReadWhole(v0));
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "0.9");
}

TEST_F(UpdatesTest, AnUpdateWhoseResolutionFailsIsListedWithoutItsVersion) {
  const std::string v1 = BuildDemo("1.0", kGithubInfo, "Demo-1.0.AppImage");
  const std::string v2 = BuildDemo("2.0", kGithubInfo, "Demo-2.0-x86_64.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", v1));
  // The provider's check sees the new release; the resolution after it gets an error.
  server_.SetOnce("/repos/owner/demo/releases/latest",
                  Answer{.body = R"({"tag_name":"v2.0","assets":[{"name":"Demo-2.0-x86_64.AppImage","size":)" +
                                 std::to_string(fs::file_size(v2)) +
                                 R"(,"browser_download_url":"https://e.org/Demo-2.0-x86_64.AppImage"},
                                 {"name":"Demo-2.0-x86_64.AppImage.zsync","size":10,
                                  "browser_download_url":"https://e.org/Demo-2.0-x86_64.AppImage.zsync"}]})"});
  // SetOnce answers the first request and this answer the later ones. The count of 2 at the end
  // proves that the check and the resolution each asked once, so the error did hit the resolution.
  server_.Set("/repos/owner/demo/releases/latest", Answer{.status = 500, .body = "{}"});
  auto updates = adapter_->CheckUpdates({});
  ASSERT_TRUE(updates && *updates) << (updates ? "none" : updates.error().Text());
  EXPECT_THAT(**updates, ElementsAre(storeapi::UpdateInfo{"Demo", "Demo App", "appimage", "user", "1.0", "", 0}));
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->availableVersion, "");
  EXPECT_EQ(server_.Count("/repos/owner/demo/releases/latest"), 2);
}

TEST_F(UpdatesTest, ApplyAllDownloadsEveryAppWithASourceAndGoesOnAfterAFailure) {
  ASSERT_TRUE(adapter_->ApplyAllUpdates({}, "none")) << "no app to try is no failure";
  EXPECT_THAT(Progress("none"), ElementsAre());

  // Without update information the images bring no provider, which leaves the download address as
  // the sole source.
  const std::string v1 = BuildDemo("1.0", "", "Demo-1.0.AppImage");
  const std::string v2 = BuildDemo("2.0", "", "Demo-2.0.AppImage");
  // Alpha and Broken come from plain addresses; Charlie has a provider.
  for (const std::string name : {"Alpha", "Broken", "Charlie"}) {
    ASSERT_TRUE(adapter_->Install({}, "op", Serve(v1, "/files/" + name + ".AppImage"))) << name;
  }
  ASSERT_TRUE(adapter_->SetUpdateSource(
      {}, "Charlie", R"({"provider":"static","url":")" + Serve(v2, "/files/Charlie-2.AppImage") + R"("})"));
  // A newer file at Alpha's address, which no check can see; a broken one at Broken's.
  Serve(v2, "/files/Alpha.AppImage");
  // The download itself succeeds, but the bytes are no AppImage, so the failure comes at
  // extraction, as the progress text below shows.
  server_.Set("/files/Broken.AppImage", Answer{.body = std::string(300000, 'x')});
  auto listed = adapter_->CheckUpdates({});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed);
  for (const storeapi::UpdateInfo& update : **listed) EXPECT_NE(update.PackageID, "Alpha");

  // One failed app out of three does not fail the whole operation; it shows up in the progress
  // texts.
  ASSERT_TRUE(adapter_->ApplyAllUpdates({}, "all"));
  EXPECT_THAT(Progress("all"), Contains(HasSubstr("failed Broken: appimage-extract: ")));
  EXPECT_EQ(lookupInstalledFull(*db_, "Alpha")->version, "2.0") << "a source without a provider is downloaded again";
  EXPECT_EQ(ReadWhole(lookupInstalledFull(*db_, "Alpha")->appimagePath), ReadWhole(v2));
  EXPECT_EQ(lookupInstalledFull(*db_, "Broken")->version, "1.0");
  EXPECT_EQ(lookupInstalledFull(*db_, "Charlie")->version, "2.0") << "the loop goes on after a failure";
  EXPECT_EQ(lookupInstalledFull(*db_, "Charlie")->updateProvider, "static") << "a source set by hand outlives it";

  // When every app tried fails, the operation fails.
  server_.Set("/files/Alpha.AppImage", Answer{.status = 404});
  // Broken still serves its bad bytes, so with these two 404 answers all three apps fail. The
  // error then joins the failures with "; ", each led by its app's name.
  server_.Set("/files/Charlie-2.AppImage", Answer{.status = 404});
  auto all_failed = adapter_->ApplyAllUpdates({}, "all-2");
  ASSERT_FALSE(all_failed);
  EXPECT_THAT(all_failed.error().Text(), HasSubstr("every update failed: Alpha: "));
  EXPECT_THAT(all_failed.error().Text(), HasSubstr("; Broken: appimage-extract: "));
  EXPECT_THAT(Progress("all-2"), Contains(HasSubstr("failed Charlie: ")));
}

TEST_F(UpdatesTest, UpdateSourcesAreCheckedBeforeTheyAreStored) {
  const std::string local = BuildDemo("1.0", "", "Demo-1.0.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", local));
  // The refused configs fail in different ways: no provider, an unknown one, JSON cut short, and a
  // file address where a web address is needed.
  EXPECT_EQ(adapter_->SetUpdateSource({}, "Demo", R"({"url":"https://e.org/a"})").error().Text(),
            "config missing provider");
  EXPECT_EQ(adapter_->SetUpdateSource({}, "Demo", R"({"provider":"nope"})").error().Text(),
            "unknown update provider \"nope\"");
  EXPECT_THAT(adapter_->SetUpdateSource({}, "Demo", "{").error().Text(), HasSubstr("unmarshal update config: "));
  EXPECT_FALSE(adapter_->SetUpdateSource({}, "Demo", R"({"provider":"static","url":"file:///etc/passwd"})"));
  // The config is a valid one, so the missing package is the sole reason to refuse it.
  EXPECT_TRUE(adapter_->SetUpdateSource({}, "Other", R"({"provider":"github","repo":"o/r"})")
                  .error()
                  .Is(port::ErrPackageNotFound));
  // The space after the comma matters: a config parsed and written out again would probably lose
  // it and fail the comparison below.
  const std::string config = R"({"provider":"github", "repo":"o/r"})";
  ASSERT_TRUE(adapter_->SetUpdateSource({}, "Demo", config));
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->updateConfig, config) << "stored as given";
  ASSERT_TRUE(adapter_->ClearUpdateSource({}, "Demo"));
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->updateProvider, "");
  EXPECT_TRUE(adapter_->ClearUpdateSource({}, "Other").error().Is(port::ErrPackageNotFound));

  // Demo was installed from a local path, so its recorded source has no http or https scheme.
  auto local_source = adapter_->ApplyUpdate({}, "op", "Demo");
  ASSERT_FALSE(local_source) << "only http and https sources are fetched";
  EXPECT_THAT(local_source.error().Text(), HasSubstr("unsupported protocol scheme"));
  // Emptied directly in the table, to reach the state with neither a source address nor a
  // provider.
  ASSERT_TRUE(db_->Exec("UPDATE appimages SET source_url = '' WHERE name = 'Demo'"));
  EXPECT_EQ(adapter_->ApplyUpdate({}, "op", "Demo").error().Text(),
            "update Demo: no recorded source url and no UpdateProvider configured");
  // value() needs the check to have succeeded; what is false here is the null list, as no app has
  // a provider left.
  EXPECT_FALSE(adapter_->CheckUpdates({}).value());
}

}  // namespace
}  // namespace appimage
