/*
 * Feeds DecodeStatus JSON documents assembled from text fragments and compares the resulting
 * storeapi::OSStatus, its marshalled form or its error text with what is expected. Booted builds a
 * booted deployment, with or without a cached update, and Document wraps it and any sibling
 * deployments into a status document. The cases share only constant text, so they can run in any
 * order.
 */
#include "internal/adapter/bootc/status.h"

#include <gtest/gtest.h>

#include "pkg/storeapi/json.h"

namespace bootc {
namespace {

// The %s is a plain marker that Booted replaces, not a printf format, and the text is not valid
// JSON until that is done.
constexpr char kBooted[] = R"({"image": {"image": {"image": "ghcr.io/quillmoor/os:stable", "transport": "registry"},
  "version": "42.1", "timestamp": "2026-12-01T10:00:00Z", "imageDigest": "sha256:aa"}, "pinned": true %s})";

// `others` is pasted directly behind the booted value, so it must be empty or begin with a comma,
// as in `, "staged": null`.
std::string Document(const std::string& booted, const std::string& others = "") {
  return R"({"apiVersion": "org.containers.bootc/v1", "status": {"booted": )" + booted + others + "}}";
}
std::string Booted(const std::string& cached = "") {
  std::string b = kBooted;
  // The comma comes with the key, so an empty `cached` leaves no cachedUpdate key at all rather
  // than an empty object.
  b.replace(b.find("%s"), 2, cached.empty() ? "" : ", \"cachedUpdate\": " + cached);
  return b;
}

TEST(BootcStatusTest, ReadsAllThreeDeployments) {
  const std::string staged = R"({"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"}, "version": "42.2",
    "imageDigest": "sha256:bb"}, "pinned": false})";
  // The null timestamp here and the absent one in `staged` must both read as an empty string, and
  // the absent "pinned" as false.
  const std::string rollback = R"({"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"}, "version": "41.9",
    "imageDigest": "sha256:99", "timestamp": null}})";
  auto status = DecodeStatus(Document(Booted(), R"(, "staged": )" + staged + R"(, "rollback": )" + rollback));
  ASSERT_TRUE(status.has_value()) << status.error().Text();

  storeapi::OSStatus want;
  want.Booted = storeapi::OSDeployment{"ghcr.io/quillmoor/os:stable", "42.1", "sha256:aa", "2026-12-01T10:00:00Z",
                                       true, true};
  want.Staged = storeapi::OSDeployment{"ghcr.io/quillmoor/os:stable", "42.2", "sha256:bb", "", false, false};
  want.Rollback = storeapi::OSDeployment{"ghcr.io/quillmoor/os:stable", "41.9", "sha256:99", "", false, false};
  // The whole record is compared, so the fields `want` leaves unset, such as UpdateAvailable, must
  // keep their defaults.
  EXPECT_EQ(*status, want);
}

TEST(BootcStatusTest, OnlyABootedDeploymentLeavesTheOthersOutOfTheJSON) {
  auto status = DecodeStatus(Document(Booted(), R"(, "staged": null)"));
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_FALSE(status->Staged.has_value());
  EXPECT_FALSE(status->Rollback.has_value());
  EXPECT_FALSE(status->UpdateAvailable);
  const std::string json = storeapi::Marshal(*status);
  EXPECT_EQ(json.find("staged"), std::string::npos) << json;
  EXPECT_EQ(json.find("rollback"), std::string::npos) << json;
}

TEST(BootcStatusTest, AnUpdateIsACachedDigestThatDiffersFromTheBootedOne) {
  struct Case {
    const char* name;
    std::string cached;
    bool available;
    const char* version;
  };
  // The booted digest is sha256:aa, so only sha256:bb counts as an update. With the same digest
  // AvailableVersion stays empty although the cached entry names 42.1.
  const Case cases[] = {
      {"no cached update", "", false, ""},
      {"same digest", R"({"version": "42.1", "imageDigest": "sha256:aa"})", false, ""},
      {"new digest", R"({"version": "42.2", "imageDigest": "sha256:bb"})", true, "42.2"},
      {"empty digest", R"({"version": "42.2", "imageDigest": ""})", false, ""},
  };
  for (const Case& c : cases) {
    auto status = DecodeStatus(Document(Booted(c.cached)));
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().Text();
    EXPECT_EQ(status->UpdateAvailable, c.available) << c.name;
    EXPECT_EQ(status->AvailableVersion, c.version) << c.name;
  }
}

TEST(BootcStatusTest, EmptyDocumentsAndBadOnes) {
  for (const char* empty : {R"({"status": {"booted": null}})", "null", " null\n", R"({"status": null})", "{}"}) {
    auto status = DecodeStatus(empty);
    ASSERT_TRUE(status.has_value()) << empty << ": " << status.error().Text();
    EXPECT_EQ(*status, storeapi::OSStatus{}) << empty;
  }

  // An empty input fails, unlike "null". The numbers 1e999 and -1e400 are well-formed JSON but
  // exceed the range of a double; they must come back as decode errors too.
  for (const char* bad : {"", "not json", R"({"status": {"booted": {"image": {"version": 7}}}})",
                          R"({"status": {"booted": {"pinned": "yes"}}})", R"({"status": []})", "[]",
                          R"({"status": {"booted": {"pinned": 1e999}}})", "-1e400", "nul"}) {
    auto status = DecodeStatus(bad);
    ASSERT_FALSE(status.has_value()) << bad;
    EXPECT_TRUE(status.error().Text().starts_with("decode bootc status: ")) << status.error().Text();
  }
}

}  // namespace
}  // namespace bootc
