/*
 * Feeds literal JSON to the three decoders and checks both the records and the error texts. The
 * cases follow the stages of decoding: well-formed documents, absent or null values, text that
 * doesn't parse or has the wrong shape, and numbers the library can't represent. Error texts are
 * compared by substring, so the library's position details may vary while the wording made by the
 * decoder stays fixed.
 */
#include "internal/adapter/brew/homebrew_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace brew {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(DecodeInfoTest, ReadsFormulaeAndCasksAndIgnoresOtherKeys) {
  // The extra keys hold a string, a boolean, a list and an object, so the test also shows that the
  // type of an unread key doesn't matter.
  auto info = DecodeInfo(R"({
    "formulae": [{"name": "wget", "full_name": "wget", "desc": "Internet file retriever",
                  "homepage": "https://www.gnu.org/software/wget/", "license": "GPL-3.0-or-later",
                  "versions": {"stable": "1.24.5", "head": "HEAD", "bottle": true}, "installed": []}],
    "casks": [{"token": "firefox", "name": ["Mozilla Firefox", "Firefox"], "desc": "Web browser",
               "homepage": "https://www.mozilla.org/firefox/", "version": "128.0", "depends_on": {}}]
  })");
  // ASSERT rather than EXPECT, since the lines below dereference the result; the size checks guard
  // the indexing in the same way.
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->formulae.size(), 1u);
  const FormulaInfo& wget = info->formulae[0];
  EXPECT_EQ(wget.name, "wget");
  EXPECT_EQ(wget.desc, "Internet file retriever");
  EXPECT_EQ(wget.homepage, "https://www.gnu.org/software/wget/");
  EXPECT_EQ(wget.license, "GPL-3.0-or-later");
  EXPECT_EQ(wget.stable_version, "1.24.5");
  ASSERT_EQ(info->casks.size(), 1u);
  const CaskInfo& firefox = info->casks[0];
  EXPECT_EQ(firefox.token, "firefox");
  EXPECT_THAT(firefox.names, ElementsAre("Mozilla Firefox", "Firefox"));
  EXPECT_EQ(firefox.desc, "Web browser");
  EXPECT_EQ(firefox.version, "128.0");
}

TEST(DecodeInfoTest, AbsentAndNullValuesReadAsEmpty) {
  // Homebrew writes null for a missing description, licence or stable version.
  auto info = DecodeInfo(R"({"formulae": [{"name": "x", "desc": null, "license": null, "versions": {"stable": null}},
                                          {"name": "y", "versions": null}],
                             "casks": [{"token": "c", "name": [], "desc": null}, {"token": "d"}]})");
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->formulae.size(), 2u);
  EXPECT_EQ(info->formulae[0].desc, "");
  EXPECT_EQ(info->formulae[0].license, "");
  EXPECT_EQ(info->formulae[0].stable_version, "");
  EXPECT_EQ(info->formulae[1].stable_version, "");
  ASSERT_EQ(info->casks.size(), 2u);
  EXPECT_THAT(info->casks[0].names, IsEmpty());
  EXPECT_THAT(info->casks[1].names, IsEmpty());

  // Both lists may be missing altogether: an empty object is a valid document with nothing in it.
  auto empty = DecodeInfo("{}");
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->formulae, IsEmpty());
  EXPECT_THAT(empty->casks, IsEmpty());
}

TEST(DecodeInfoTest, TextThatIsNotTheDocumentFails) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first two texts fail in the parser. "[1, 2]" is valid JSON but not an object, and the
  // others parse and then fail on the type of one key. The expected text names that innermost key,
  // such as "desc", and not the list around it.
  for (const Case& c : {Case{"", "parse error"}, Case{"Error: No available formula", "parse error"},
                        Case{"[1, 2]", "expected a JSON object"},
                        Case{R"({"formulae": {"name": "x"}})", "\"formulae\": expected a list of objects"},
                        Case{R"({"formulae": [{"desc": 5}]})", "\"desc\": expected a string"},
                        Case{R"({"formulae": [{"versions": "1.0"}]})", "\"versions\": expected an object"},
                        Case{R"({"casks": [{"name": "Firefox"}]})", "\"name\": expected a list of strings"}}) {
    auto info = DecodeInfo(c.text);
    ASSERT_FALSE(info) << c.text;
    EXPECT_THAT(info.error().Text(), HasSubstr(c.error)) << c.text;
    // The library's bracketed tag must be gone from the message, which for the parser cases relies
    // on the stripping in ParseObject.
    EXPECT_THAT(info.error().Text(), ::testing::Not(HasSubstr("json.exception"))) << c.text;
  }
}

// The library reports a number out of range with an exception of its own,
// not a parse error; every decoder must turn it into a failure all the same.
TEST(DecodeInfoTest, NumbersOutOfRangeFailEveryDecoder) {
  // The decoders return different value types; dropping the value leaves one common type, so all
  // three fit in the array below and run through the same checks.
  auto outcome = [](const auto& decoded) -> base::Result<void> {
    if (!decoded) return base::Fail(decoded.error());
    return base::Ok();
  };
  const std::function<base::Result<void>(std::string_view)> decoders[] = {
      [&](std::string_view t) { return outcome(DecodeInfo(t)); },
      [&](std::string_view t) { return outcome(DecodeCaskNames(t)); },
      [&](std::string_view t) { return outcome(DecodeOutdated(t)); },
  };
  // The numbers sit at the top level or under keys that no decoder reads. The failure arises while
  // parsing, before any key is looked up, so even DecodeOutdated fails on a bad number inside
  // "casks".
  for (const char* text : {"1e999", R"({"casks":[{"x":-1e400}]})", R"({"formulae":[{"pinned":1e999}]})",
                           R"({"x": [1, 2, 1E+99999]})"}) {
    for (const auto& decode : decoders) {
      base::Result<void> r;
      // An exception that escaped a decoder would be reported here with the text that caused it.
      // The result is declared outside the macro so that the checks below can use it.
      ASSERT_NO_THROW(r = decode(text)) << text;
      ASSERT_FALSE(r) << text;
      EXPECT_THAT(r.error().Text(), HasSubstr("number overflow")) << text;
      EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("json.exception"))) << text;
    }
  }
}

TEST(DecodeOutdatedTest, ReadsTheFormulaeOnly) {
  // The cask entry has a string for "installed_versions" and a number for "current_version".
  // ReadOutdated would refuse both, so success proves that the entry was not read.
  auto outdated = DecodeOutdated(R"({
    "formulae": [{"name": "wget", "installed_versions": ["1.21", "1.20"], "current_version": "1.24.5",
                  "pinned": false},
                 {"name": "jq", "installed_versions": [], "current_version": "1.7"}],
    "casks": [{"name": "firefox", "installed_versions": "1", "current_version": 2}]
  })");
  ASSERT_TRUE(outdated) << outdated.error().Text();
  ASSERT_EQ(outdated->size(), 2u);
  EXPECT_EQ((*outdated)[0].name, "wget");
  // The versions keep the order of the document, with no sorting: "1.21" stays before "1.20".
  EXPECT_THAT((*outdated)[0].installed_versions, ElementsAre("1.21", "1.20"));
  EXPECT_EQ((*outdated)[0].current_version, "1.24.5");
  EXPECT_THAT((*outdated)[1].installed_versions, IsEmpty());

  EXPECT_FALSE(DecodeOutdated("not json"));
  // The list itself has the right type but its item is a number, which is refused and not
  // converted to text.
  EXPECT_FALSE(DecodeOutdated(R"({"formulae": [{"installed_versions": [1]}]})"));
}

}  // namespace
}  // namespace brew
