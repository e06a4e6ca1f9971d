// The size bound of downloads: an answer larger than its release declared, or
// than the ceiling, fails and leaves no staging file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/download.h"
#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "internal/platform/http_client.h"

namespace appimage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testutil::Answer;
using testutil::ReadWhole;

// Small enough for a test to exceed quickly: four bodies of 64 KiB fill it exactly.
constexpr std::int64_t kTestCeiling = 256 * 1024;

// Each test gets its own server and an adapter whose GitHub API address points at it, so release
// lookups are answered locally.
class DownloadLimitTest : public testutil::AdapterFixture {
 protected:
  static void SetUpTestSuite() { testutil::ClearProxyVariables(); }

  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base fixture has to be set up by hand.
    AdapterFixture::SetUp();
    Options options;
    options.providers.github_api = server_.Base();
    options.max_download_bytes = kTestCeiling;
    Make({"", 2, "error"}, storeapi::kScopeUser, options);
  }

  testutil::LoopbackServer server_;
};

// Checks the rule without any transfer: zero and negative sizes count as undeclared, and a
// declared 1001 cannot lift a ceiling of 1000.
TEST(DownloadLimitRuleTest, TheDeclaredSizeWithinTheCeiling) {
  EXPECT_EQ(DownloadLimit(0, 1000), 1000);
  EXPECT_EQ(DownloadLimit(-1, 1000), 1000) << "a server that stated no length";
  EXPECT_EQ(DownloadLimit(999, 1000), 999);
  EXPECT_EQ(DownloadLimit(1001, 1000), 1000);
  EXPECT_EQ(DownloadLimit(0, kMaxDownloadBytes), std::int64_t{8} << 30);
}

TEST_F(DownloadLimitTest, AnswersPastTheCeilingFailAndLeaveNoFile) {
  struct Case {
    const char* target;
    Answer answer;
  };
  for (const Case& c : {
           // Sent for ever without a declared length: cut off at the ceiling.
           Case{"/files/Endless-1.AppImage", Answer{.body = std::string(64 * 1024, 'x'), .endless = true}},
           // Declared larger than the ceiling: refused before any byte is written.
           Case{"/files/Large-1.AppImage", Answer{.body = std::string(kTestCeiling + 1, 'x')}},
       }) {
    server_.Set(c.target, c.answer);
    const std::string url = server_.URL(c.target);
    auto failed = adapter_->Install({}, "op", url);
    ASSERT_FALSE(failed) << c.target;
    // The exact match also relies on the address being shown unchanged, which holds as it carries
    // no credentials. The number is the ceiling because an install by address has no release to
    // declare a size.
    EXPECT_EQ(failed.error().Text(), "get " + url + ": larger than " + std::to_string(kTestCeiling) + " bytes");
    EXPECT_TRUE(failed.error().Is(platform::ErrBodyTooLarge));
    EXPECT_THAT(AppsDirEntries(), ElementsAre()) << "the staging file goes";
  }
}

// Pins the boundary on both sides. The chunked answer declares no length, so the bound is enforced
// by the count of arriving bytes and not by the check of the response head. The null report also
// covers a download without progress.
TEST_F(DownloadLimitTest, ABodyOfExactlyTheLimitIsWhole) {
  const std::string staging = TestPaths().appsDir + "/X.AppImage.tmp";
  const platform::HttpClient client(DownloadClientOptions(std::chrono::seconds(5)));
  server_.Set("/exact", Answer{.body = std::string(1000, 'x'), .chunked = true});
  auto whole = downloadTo({}, client, server_.URL("/exact"), staging, 1000, nullptr);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->bytes, 1000);
  EXPECT_EQ(fs::file_size(staging), 1000u);

  // Uses the same staging path as the first call, whose 1000-byte file is still there. Create
  // removes that file before the bound is hit, and the failure then removes the new one, so the
  // last check covers both. A refusal at the response head would leave the old file in place.
  auto over = downloadTo({}, client, server_.URL("/exact"), staging, 999, nullptr);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(platform::ErrBodyTooLarge));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(DownloadLimitTest, AReleaseDownloadLargerThanItsDeclaredSizeFails) {
  testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
  const std::string built = Build(spec, "Demo-2.0-x86_64.AppImage");
  // The body is a real AppImage, which leaves its size as the only reason to refuse it. It has to
  // be larger than the 1000 bytes that the release states below.
  server_.Set("/files/Demo-2.0-x86_64.AppImage", Answer{.body = ReadWhole(built), .chunked = true});
  const std::string asset = server_.URL("/files/Demo-2.0-x86_64.AppImage");
  // The row has a repository but an empty download address, so the asset comes from the release
  // answer set up next.
  ASSERT_TRUE(db_->Exec("INSERT INTO appimage_catalog (id, name, description, categories, download_url, zsync_url, "
                        "homepage, icon_url, github_repo, refreshed_at) VALUES ('Demo', 'Demo', '', 'null', '', '', "
                        "'', '', 'owner/demo', '2024-05-01 10:00:00 +0000 UTC')"));
  server_.Set("/repos/owner/demo/releases/latest",
              Answer{.body = R"({"tag_name":"v2.0","assets":[{"name":"Demo-2.0-x86_64.AppImage","size":1000,)"
                             R"("browser_download_url":")" + asset + R"("}]})"});
  auto failed = adapter_->Install({}, "op", "Demo");
  ASSERT_FALSE(failed);
  // Seeing 1000 here and not 262144 shows that the declared size won over the ceiling.
  EXPECT_EQ(failed.error().Text(), "get " + asset + ": larger than 1000 bytes");
  EXPECT_THAT(AppsDirEntries(), ElementsAre());
  EXPECT_FALSE(lookupInstalledFull(*db_, "Demo"));
}

}  // namespace
}  // namespace appimage
