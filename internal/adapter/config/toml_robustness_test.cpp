// Files a user or a caller could get wrong: malformed TOML of every kind gives
// a parse error (never an assertion or undefined behaviour in the library),
// any key is written so that it reads back, and a file far too large is
// refused on both sides.
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/read_file.h"
#include "internal/adapter/config/test_fixture.h"
#include "internal/adapter/config/toml_guard.h"
#include "internal/adapter/config/toml_view.h"

namespace config {
namespace {

using storeapi::Priority;
using storeapi::PriorityRule;
using storeapi::RuleMap;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One case of the parameterized test below. The name becomes part of the test's name, so it must
// be unique and made of letters and digits, with no blanks or dots. The text is a std::string
// rather than a C string so that it can hold a NUL.
struct Malformed {
  std::string name;
  std::string text;
};

// "a.a.a...": a key of `parts` parts.
std::string DottedKey(std::size_t parts) {
  // The key has 2 * parts - 1 bytes: 3 parts give "a.a.a", 5 bytes, and part n starts at column 2n
  // - 1. The loop starts at 1 because the first "a" is already there, so 0 parts would also give
  // "a".
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

// Joins the fixture that supplies the config directories with a Malformed parameter, so each case
// runs as a test of its own with its own fixture object.
class MalformedFileTest : public ConfigFilesTest, public ::testing::WithParamInterface<Malformed> {};

// Each of the three files, read through its own loader.
TEST_P(MalformedFileTest, GivesAParseErrorWithItsPlace) {
  // The same text goes into all three files, whatever keys each of them normally has, because a
  // syntax error must end the load before any key is looked up.
  const std::string& text = GetParam().text;
  Write(UserFile("store.toml"), text);
  Write(UserFile("appimage.toml"), text);
  Write(UserFile("priority.toml"), text);
  const Files files = MakeFiles();

  // The first two loaders give a value together with an optional error, while LoadFile gives
  // either a value or an error. That is why the checks differ in form, and the prefix is "parse"
  // for the first two and "unmarshal" for the last.
  auto settings = files.LoadDaemonSettings("user");
  ASSERT_TRUE(settings.error.has_value());
  // The comparison stops after ": line " because the position and the reason differ from case to
  // case. It still demands a position: the fixed message ParseWithLibrary gives for a LibraryFault
  // has none, so a case that ended there would not match.
  EXPECT_THAT(settings.error->Text(), StartsWith("parse " + UserFile("store.toml").string() + ": line "));
  auto appimage = files.LoadAppImageSettings("user");
  ASSERT_TRUE(appimage.error.has_value());
  EXPECT_THAT(appimage.error->Text(), StartsWith("parse " + UserFile("appimage.toml").string() + ": line "));
  auto priority = LoadFile(UserFile("priority.toml").string());
  ASSERT_FALSE(priority);
  EXPECT_THAT(priority.error().Text(), StartsWith("unmarshal " + UserFile("priority.toml").string() + ": line "));
}

// The first case passes a length of 2, as a plain literal would end at the NUL and leave just "[".
// The long keys have 150000 parts, 299999 bytes each, and appear as a plain key, in both kinds of
// header and inside an inline table, because a key can be read in each of these places. The lambda
// at the end makes failures show the case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFileTest,
    ::testing::Values(
        Malformed{"HeaderThenNul", std::string("[\0", 2)},
        Malformed{"HeaderStartingWithADot", "[.a]\n"},
        Malformed{"ArrayHeaderStartingWithADot", "[[ .a]]\n"},
        Malformed{"NonAsciiInABareKey", "interv\xC3\xA9 = \"1h\"\n"},
        Malformed{"HebrewPresentationFormAlone", "\xEF\xAC\xA6\n"},
        Malformed{"NonAsciiAfterAValue", "[poller]\nnotify = true\xC3\xA9\n"},
        Malformed{"NonAsciiInATableHeader", "[poller.\xE2\xB8\x80]\n"},
        Malformed{"NonAsciiEscapeInAMultiLineString", "a = \"\"\"\\\xC3\xA9\"\"\"\n"},
        Malformed{"ControlCharacterInAKey", "[poller]\nnot\x01ify = true\n"},
        Malformed{"ControlCharacterInAHeader", "[[\x01]]\n"},
        Malformed{"BraceWhereAnArrayExpectsAValue", "[sources]\ndisabled = [\"nix\",}\n"},
        Malformed{"NonAsciiInsideANumber", "[updates]\nauto = 1.5inf\"\xEF\xAC\xA6\"\n"},
        Malformed{"KeyOfAHundredThousandParts", DottedKey(150000) + " = 1\n"},
        Malformed{"HeaderOfAHundredThousandParts", "[" + DottedKey(150000) + "]\n"},
        Malformed{"ArrayHeaderOfAHundredThousandParts", "[[" + DottedKey(150000) + "]]\n"},
        Malformed{"InlineTableKeyOfAHundredThousandParts", "a = { " + DottedKey(150000) + " = 1 }\n"},
        Malformed{"DateTimeWithoutItsHour", "a=2000-01-01T:\n"},
        Malformed{"DateAndASingleDigit", "[updates]\ncron = 1979-05-27 5\n"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return info.param.name; });

// The guard refuses the shapes the library cannot read safely, at their
// place, and lets their valid neighbours through to the library.
TEST(TomlGuardTest, RefusesLongKeysAndBrokenDateTimesOnly) {
  // Columns count from 1. For a long key the place is the dot before the 65th part: 64 parts and
  // the dots between them fill columns 1 to 127, so that dot is at 128. A leading "[" moves it to
  // 129, and the 13 characters of "x = { y = 1, " move it to 141. For a date the place is the
  // first character of the value, not the faulty character: column 3 after "a=", column 6 after "a
  // = [".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {DottedKey(65) + " = 1", "line 1, column 128: more than 64 parts in a key"},
      {"[" + DottedKey(65) + "]", "line 1, column 129: more than 64 parts in a key"},
      {"x = { y = 1, " + DottedKey(65) + " = 1 }", "line 1, column 141: more than 64 parts in a key"},
      {"a=2000-01-01T:", "line 1, column 3: expected the hour after the 'T' of a date-time"},
      {"a = [1979-05-27t, 1]", "line 1, column 6: expected the hour after the 'T' of a date-time"},
      {"a=2000-01-01Tx:00", "line 1, column 3: expected the hour after the 'T' of a date-time"},
      {"b = 1\na=1979-05-27 5", "line 2, column 3: expected a time after the date and the blank"},
      {"a=1979-05-27 5,", "line 1, column 3: expected a time after the date and the blank"},
      {"a=[1979-05-2_7 5__]", "line 1, column 4: expected a time after the date and the blank"},
  };
  // The whole message is compared, so a change to the guard's wording or to its way of counting
  // columns shows up here.
  for (const auto& [text, want] : refused) {
    auto r = GuardToml(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want) << text;
  }
  // These sit just inside the limits. 64 parts is the longest key let through, and dots within
  // quotes do not separate parts, so the quoted key of 100 letters counts as one part and
  // a."b.c.d".e as three. A blank after a date may also lead to a comment, so the guard must not
  // demand a time after each such blank.
  const std::vector<std::string> accepted = {
      DottedKey(64) + " = 1",       "[" + DottedKey(64) + "]",     "\"" + DottedKey(100) + "\" = 1",
      "a.\"b.c.d\".e = 1",          "a=2000-01-01T00:00:00Z",      "a=1979-05-27 07:32:00",
      "a=1979-05-27 # a date",      "a=[1979-05-27, 2000-01-01]", "a=1979-05-27\nb=2",
      "a=1.5\nb=1e3",               "a=07:32:00"};
  for (const std::string& text : accepted) {
    // GuardToml alone shows that the guard lets the text through. ParseToml then runs the guard
    // again and the library after it, which shows that the text is also valid TOML.
    EXPECT_TRUE(GuardToml(text)) << text;
    EXPECT_TRUE(ParseToml(text)) << text;
  }
}

// Typos that pass the guard and trip the library's own checks in its value
// reader are parse errors too, in every build.
TEST_F(ConfigFilesTest, TyposTrippingTheLibrarysOwnChecksAreParseErrors) {
  // In both texts something close to a date is followed by a blank and a lone 5, but the part
  // before the blank is not a well-formed date, unlike the "1979-05-27 5" that the guard refuses.
  for (const std::string text : {"a=1979-05-2- 5\n", "n = 8/01-05-27 5 8201%05\n"}) {
    Write(UserFile("store.toml"), text);
    auto loaded = MakeFiles().LoadDaemonSettings("user");
    ASSERT_TRUE(loaded.error.has_value()) << text;
    // No "line" is expected after the path, since the message for a LibraryFault carries no
    // position.
    EXPECT_THAT(loaded.error->Text(), StartsWith("parse " + UserFile("store.toml").string() + ": ")) << text;
    // A failed load still hands back usable settings, the defaults, next to its error.
    EXPECT_EQ(loaded.value, storeapi::DefaultDaemonSettings()) << text;
  }
}

// What trips the library's own checks is a parse error even where the guard
// does not look: the shapes the guard refuses, given to the library alone.
TEST(TomlLibraryTest, ItsOwnFailedChecksAreParseErrors) {
  // ParseWithLibrary is called directly, so the guard never sees these texts. The last two are the
  // ones that pass the guard as well; the others repeat shapes that it refuses.
  const std::vector<std::string> texts = {
      std::string("[\0", 2), "[.a]\n", "[[ .a]]\n", "a = [\"nix\",}\n", "a=2000-01-01T:\n", "a=1979-05-27 5\n",
      "a=[1979-05-2_7 5__]", "a=1979-05-2- 5\n", "n = 8/01-05-27 5 8201%05\n"};
  for (const std::string& text : texts) {
    auto parsed = ParseWithLibrary(text);
    ASSERT_FALSE(parsed) << text;
    // Just a non-empty message is asked for, because it may be the library's own description or
    // the fixed sentence for a LibraryFault.
    EXPECT_FALSE(parsed.error().Text().empty()) << text;
  }
  // A valid document, read after all the failures, shows that the replaced checks let good input
  // pass and that earlier faults leave nothing behind that spoils a later parse.
  EXPECT_TRUE(ParseWithLibrary("a=1979-05-27 07:32:00\nb=[1, 2]\n"));
}

TEST_F(ConfigFilesTest, TextAndCommentsOutsideAsciiStillRead) {
  // Everything here looks like something the guard refuses but stands in a comment or a string:
  // U+00E9 and U+FB26, the "[.a]" after a value, the "[x]" between array elements. The double
  // quote inside the single-quoted 'it"s' must not be taken for the start of a string, or the rest
  // of the line would be misread.
  Write(UserFile("store.toml"),
        "# caf\xC3\xA9 \xEF\xAC\xA6\n"
        "[poller] # \xC3\xA9\n"
        "interval = \"1h\" # [.a]\n"
        "[updates]\n"
        "cron = \"\"\"\n0 3 * * * \xC3\xA9\"\"\"\n"
        "[sources]\n"
        "disabled = [\n  \"nix\", # [x]\n  \"\xEF\xAC\xA6\",\n]\n"
        "[backend.nix]\n"
        "accept-license = ['it\"s', \"tab\\there\"]\n");
  auto loaded = MakeFiles().LoadDaemonSettings("user");
  ASSERT_FALSE(loaded.error.has_value()) << loaded.error->Text();
  EXPECT_EQ(loaded.value.Poller.Interval, "1h");
  // TOML drops a newline that directly follows the opening triple quote, so the value starts at "0
  // 3".
  EXPECT_EQ(loaded.value.Updates.Cron, "0 3 * * * \xC3\xA9");
  EXPECT_EQ(loaded.value.Sources.Disabled, (std::vector<std::string>{"nix", "\xEF\xAC\xA6"}));
  // The doubled backslash in the C++ source puts the two characters \t in the file, and the parser
  // turns them into a real tab.
  EXPECT_EQ(loaded.value.Backend.Nix.AcceptLicense, (std::vector<std::string>{"it\"s", "tab\there"}));
}

// Whatever a caller names an app or category, the file reads back unchanged.
TEST_F(ConfigFilesTest, PriorityKeysOfAnyShapeReadBack) {
  // App and Category are given empty maps first because the loop below dereferences them.
  Priority priority;
  priority.App = RuleMap{};
  priority.Category = RuleMap{};
  // Each key needs care from the writer: quotes, escapes, control characters, blanks at the ends,
  // or no characters at all. "dotted.name.app" must stay one key and not become nested tables. The
  // length 5 keeps the NUL and the "x" after it.
  const std::vector<std::string> keys = {"it's", "tab\there", "new\nline", "cr\rhere", "back\\slash", "quote\"d", "",
                                "caf\xC3\xA9", "dotted.name.app", std::string("nul\0x", 5), "ctl\x01\x7F", "[bracket]",
                                "#hash", "  spaced  ", "a = b"};
  // The same keys go into both maps, once with a list whose text itself needs escaping and once
  // with an empty list, which must come back as empty and not as absent.
  for (const std::string& key : keys) {
    (*priority.App)[key] = PriorityRule{std::vector<std::string>{"nix", "it's \"x\"\n"}};
    (*priority.Category)[key] = PriorityRule{std::vector<std::string>{}};
  }
  const std::string path = UserFile("priority.toml").string();
  ASSERT_TRUE(SaveFile(path, priority));
  auto loaded = LoadFile(path);
  ASSERT_TRUE(loaded) << loaded.error().Text() << "\n" << Read(path);
  // Comparing the whole value catches a lost, split or altered key as well as a changed list.
  EXPECT_EQ(*loaded, priority);
}

TEST_F(ConfigFilesTest, AFileFarTooLargeIsRefusedOnBothSides) {
  const std::string path = UserFile("store.toml").string();
  // The text is valid TOML, so size alone can be the reason for refusal. The padding by itself
  // reaches the limit, and the other 27 bytes take the file past it.
  Write(path, "[poller]\nnotify = false\n# " + std::string(kMaxConfigFileBytes, 'x') + "\n");
  auto loaded = MakeFiles().LoadDaemonSettings("user");
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_EQ(loaded.error->Text(), "read " + path + ": file too large: more than 8388608 bytes");
  EXPECT_EQ(loaded.value, storeapi::DefaultDaemonSettings());

  // What a reader would refuse is never written.
  Write(path, "[poller]\nnotify = false\n");
  storeapi::DaemonSettings settings = storeapi::DefaultDaemonSettings();
  // 1100 strings of 8000 letters make 8800000 bytes, over the limit of 8388608 even before quotes
  // and separators are added.
  for (int i = 0; i < 1100; ++i) settings.Backend.Nix.AcceptLicense.emplace_back(8000, static_cast<char>('a' + i % 26));
  auto saved = MakeFiles().SaveDaemonSettings("user", settings);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Text(), StartsWith("marshal daemon settings: too large: "));
  // The refused save must leave the earlier file byte for byte as it was, so the size has to be
  // checked before the file is touched.
  EXPECT_EQ(Read(path), "[poller]\nnotify = false\n");
}

// An administrator's or user's choice of mode survives a save.
TEST_F(ConfigFilesTest, SavesKeepTheModeOfTheFileTheyReplace) {
  const Files files = MakeFiles();
  // Both files must exist before the saves, since there is otherwise no mode to keep.
  Write(UserFile("store.toml"), "[poller]\n");
  Write(SystemFile("priority.toml"), "allow_user_override = true\n");
  for (const auto& path : {UserFile("store.toml"), SystemFile("priority.toml")}) {
    // Called without further options, permissions() replaces all the mode bits, so both files
    // start at exactly 0600.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The two saves go through different methods of Files, one for a user's file and one for a
  // system file, and each has to carry the mode over.
  ASSERT_TRUE(files.SaveDaemonSettings("user", storeapi::DefaultDaemonSettings()));
  ASSERT_TRUE(files.SaveSystem(storeapi::DefaultPriority()));
  for (const auto& path : {UserFile("store.toml"), SystemFile("priority.toml")}) {
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
  }
}

}  // namespace
}  // namespace config
