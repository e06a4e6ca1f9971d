// Picking from answers of odd shapes: the forgiving member rules, read by
// events, give what a parsed document read by ObjectReader gives.
#include "internal/adapter/appimage/providers/forge_releases.h"

#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/platform/errors.h"

namespace providers {
namespace {

// "<tag>/<asset name>/<size>" of the pick, "none", or the error.
std::string Picked(std::string_view body, bool single = true, std::string_view pattern = "*") {
  auto read = AssetPattern::Read(pattern);
  if (!read) return read.error().Text();
  auto pick = PickForgeRelease(body, single, "", false, *read, {});
  if (!pick) return pick.error().Text();
  if (!*pick) return "none";
  return (*pick)->release.tag_name + "/" + (*pick)->asset.name + "/" + std::to_string((*pick)->asset.size);
}

TEST(ForgeReleasesTest, MembersAreChosenAsInAParsedDocument) {
  const std::string asset = R"("assets":[{"name":"x","size":1}])";
  const std::pair<std::string, std::string> cases[] = {
      // Exactly the name first, else the first in byte order of those alike without regard to case.
      {R"({"Tag_Name":"b","TAG_NAME":"a",)" + asset + "}", "a/x/1"},
      {R"({"TAG_NAME":"a","tag_name":"c","Tag_Name":"b",)" + asset + "}", "c/x/1"},
      {R"({"tag_name":"a","Tag_Name":5,)" + asset + "}", "a/x/1"},
      {R"({"TAG_NAME":5,"tag_name":"a",)" + asset + "}", "a/x/1"},
      // Of two members of the same name the later; null leaves the field as it was.
      {R"({"tag_name":"a","tag_name":"b",)" + asset + "}", "b/x/1"},
      {R"({"tag_name":null,"TAG_NAME":"a",)" + asset + "}", "/x/1"},
      {R"({"Assets":[{"name":"y"}],"assets":[{"NAME":"x","Size":2,"size":3}]})", "/x/3"},
      {R"({"assets":[{"name":"x","size":null}],"assets":null})", "none"},
      // An asset without a name is no file a pattern can fit; null is such an asset.
      {R"({"assets":[{"browser_download_url":"u"},null]})", "none"},
      // Bytes that are not UTF-8 make no JSON: no name or address is read with a replacement in it.
      {"{\"assets\":[{\"name\":\"a\xff\"}]}",
       "invalid JSON: parse error at line 1, column 22: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"a\uFFFD'"},
      // A member of the wrong kind fails wherever it stands, unknown members never.
      {R"({"assets":[{"name":"x","size":1.5}]})", "cannot read number into asset.size of type 64-bit integer"},
      {R"({"assets":[{"name":"x","size":9223372036854775808}]})",
       "cannot read number into asset.size of type 64-bit integer"},
      {R"({"assets":[{"name":"x"},{"name":"y","digest":[]}],"draft":"no"})",
       "cannot read string into release.draft of type boolean"},
      {R"({"assets":[{"name":"x"},7]})", "cannot read number as asset"},
      {R"({"assets":{"name":"x"}})", "cannot read release.assets: not a list"},
      {R"({"body":{"x":[1,{"tag_name":5}]},)" + asset + "}", "/x/1"},
      {"[]", "cannot read array as release"},
  };
  for (const auto& [body, picked] : cases) EXPECT_EQ(Picked(body), picked) << body;
}

TEST(ForgeReleasesTest, AListIsPickedFromInOrderAndReadToItsEnd) {
  const std::string release = R"({"tag_name":"v#","assets":[{"name":"a.AppImage","size":#}]})";
  auto numbered = [&](char n) {
    std::string one = release;
    for (auto at = one.find('#'); at != one.npos; at = one.find('#')) one[at] = n;
    return one;
  };
  EXPECT_EQ(Picked("[" + numbered('1') + "," + numbered('2') + "]", false), "v1/a.AppImage/1");
  EXPECT_EQ(Picked(R"([{"tag_name":"v0","assets":[{"name":"a.deb"}]},)" + numbered('2') + "]", false, ""),
            "v2/a.AppImage/2");
  // A fault after the release picked still fails the answer.
  EXPECT_EQ(Picked("[" + numbered('1') + R"(,{"name":false}])", false),
            "cannot read boolean into release.name of type text");
  EXPECT_EQ(Picked("[" + numbered('1') + ",5]", false), "cannot read number as release");
  EXPECT_EQ(Picked("[" + numbered('1') + ",", false).substr(0, 13), "invalid JSON:");
  EXPECT_EQ(Picked("null", false), "none");
  EXPECT_EQ(Picked("{}", false), "cannot read release list: not a list");
}

// Only an asset whose name may be a candidate is kept and matched: one whose
// name is too long, holds a control character or a "/", or is "." or "..",
// is passed over as a nameless one is, whatever the pattern. A choice stops
// with its call.
TEST(ForgeReleasesTest, OnlyCandidateNamesAreMatchedAndTheChoiceStops) {
  const std::string fit = R"({"name":"x","size":1})";
  struct Case {
    std::string name;  // as JSON writes it
    const char* pattern;  // fits the name and not "x"
  };
  const Case cases[] = {
      {std::string(kMaxAssetNameBytes + 1, 'a'), "a*"},
      {"a\\u0000b", "a*b"},
      {"a\\u001bb", "a*b"},
      {"a\\rb", "a*b"},
      {"a\\u0085b", "a*b"},
      {"sub/b", "sub/*"},
      {"..", ".*"},
  };
  for (const Case& c : cases) {
    const std::string odd = R"({"name":")" + c.name + R"(","size":2})";
    EXPECT_EQ(Picked(R"({"assets":[)" + odd + "," + fit + "]}", true, c.pattern), "none") << c.name;
    EXPECT_EQ(Picked(R"({"assets":[)" + odd + "," + fit + "]}", true, "*"), "/x/1") << c.name;
  }

  auto pattern = AssetPattern::Read("*");
  ASSERT_TRUE(pattern);
  std::stop_source stop;
  stop.request_stop();
  auto pick = PickForgeRelease(R"({"assets":[)" + fit + "]}", true, "", false, *pattern, stop.get_token());
  ASSERT_FALSE(pick);
  EXPECT_TRUE(pick.error().Is(platform::ErrCanceled)) << pick.error().Text();
}

}  // namespace
}  // namespace providers
