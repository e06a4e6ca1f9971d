// Choosing from GitLab release lists of odd shapes, read by events with the
// forgiving member rules.
#include "internal/adapter/appimage/providers/gitlab_releases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace providers {
namespace {

// "<tag>|<name>|<link name>=<address>,..." of the release chosen, "none", or
// the error.
std::string Chosen(std::string_view body, std::string_view tag = "") {
  auto chosen = FirstGitLabRelease(body, tag);
  if (!chosen) return chosen.error().Text();
  if (!*chosen) return "none";
  const GitLabRelease& release = **chosen;
  std::string text = release.tag_name + "|" + release.name + "|";
  for (std::size_t i = 0; i < release.links.size(); ++i) {
    const ForgeAsset link = release.links.At(i);
    text += (i > 0 ? "," : "") + link.name + "=" + link.browser_download_url;
  }
  return text;
}

TEST(GitLabReleasesTest, TheFirstReleaseOfTheTagWithItsLinks) {
  const std::string list =
      R"([{"tag_name":"v2","name":"R2","assets":{"links":[{"name":"a","url":"u","direct_asset_url":"d"},)"
      R"({"name":"b","url":"u2","direct_asset_url":""}]}},{"tag_name":"v1","assets":{"links":[{"name":"c"}]}}])";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "v2|R2|a=d,b=u2"}, {"latest", "v2|R2|a=d,b=u2"}, {"v1", "v1||c="}, {"v9", "none"}};
  for (const auto& [tag, chosen] : cases) EXPECT_EQ(Chosen(list, tag), chosen) << tag;

  EXPECT_EQ(Chosen("null"), "none");
  EXPECT_EQ(Chosen("[]"), "none");
  // A null release is an empty one, and still the first.
  EXPECT_EQ(Chosen(R"([null,{"tag_name":"v1"}])"), "||");
  EXPECT_EQ(Chosen(R"([null,{"tag_name":"v1"}])", "v1"), "v1||");
}

TEST(GitLabReleasesTest, MembersAreChosenAsInAParsedDocument) {
  const std::pair<std::string, std::string> cases[] = {
      // Exactly the name first, else the first in byte order of those alike without regard to case.
      {R"([{"Tag_Name":"b","TAG_NAME":"a"}])", "a||"},
      {R"([{"TAG_NAME":"a","tag_name":"c","Tag_Name":"b"}])", "c||"},
      {R"([{"Assets":{"LINKS":[{"Name":"x","URL":"u"}]}}])", "||x=u"},
      // Of two members of the same name the later; null leaves the field empty.
      {R"([{"assets":{"links":[{"name":"a","url":"1"}],"links":[{"name":"b","url":"2"}]}}])", "||b=2"},
      {R"([{"assets":{"links":[{"name":"a","url":"1"}]},"assets":null}])", "||"},
      {R"([{"name":"n","name":null,"assets":{"links":[{"name":"a","url":"1","url":null}]}}])", "||a="},
      // Only links whose names may be candidates are kept.
      {R"([{"assets":{"links":[{"url":"u"},null,{"name":"a\u0000"},{"name":"sub/x"},{"name":"ok","url":"u"}]}}])",
       "||ok=u"},
      // Unknown members are passed over whatever they hold.
      {R"([{"description":{"links":[5]},"assets":{"sources":[{"url":5}],"links":[]}}])", "||"},
  };
  for (const auto& [body, chosen] : cases) EXPECT_EQ(Chosen(body), chosen) << body;
}

// A member of the wrong kind fails the answer wherever it stands, after the
// release chosen too; within a release, its own fields' errors come first.
TEST(GitLabReleasesTest, AMemberOfTheWrongKindFailsTheAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "cannot read release list: not a list"},
      {"[5]", "cannot read number as release"},
      {R"([{"tag_name":5}])", "cannot read number into release.tag_name of type text"},
      {R"([{"name":[],"tag_name":true}])", "cannot read boolean into release.tag_name of type text"},
      {R"([{"assets":[],"name":1}])", "cannot read number into release.name of type text"},
      {R"([{"assets":[]}])", "cannot read array as release.assets"},
      {R"([{"assets":{"links":{}}}])", "cannot read release.assets.links: not a list"},
      {R"([{"assets":{"links":[7]}}])", "cannot read number as link"},
      {R"([{"assets":{"links":[{"url":1,"name":2}]}}])", "cannot read number into link.name of type text"},
      {R"([{"tag_name":"v1"},{"assets":{"links":[{},{"direct_asset_url":false}]}}])",
       "cannot read boolean into link.direct_asset_url of type text"},
  };
  for (const auto& [body, error] : cases) EXPECT_EQ(Chosen(body), error) << body;
  EXPECT_THAT(Chosen("[{\"tag_name\":\"v\xff\"}]"), ::testing::StartsWith("invalid JSON: "));
  // The whole answer is the document: nothing may follow it, after a NUL neither.
  EXPECT_EQ(Chosen(std::string("[]\0\xff", 4)), "invalid JSON: a NUL byte at byte 2");
}

}  // namespace
}  // namespace providers
