/*
 * Checks cron schedules from the outside: a text goes through Parse, the resulting schedule
 * answers Next, and the answer is compared as RFC 3339 text in UTC. Refused texts are compared by
 * their exact error message, so rewording an error in the parser means changing the table here.
 * The zone tests also depend on process-wide state, namely the TZDIR variable and the names the
 * time-zone library has already loaded. Two of them point TZDIR at a temporary directory and fill
 * it with copies of the system's Europe/Berlin file, which must therefore be installed.
 */
#include "internal/platform/cron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/quote.h"
#include "pkg/base/timefmt.h"

namespace platform {
namespace {

// `name` becomes the last part of the generated test's name, so it must be unique in the table and
// hold only characters googletest accepts there.
struct NextCase {
  std::string name;
  std::string cron;
  std::string after;  // RFC 3339
  std::string want;   // RFC 3339 in UTC, or empty for no activation
};

class CronNextTest : public ::testing::TestWithParam<NextCase> {};

// The ASSERT checks end a case before a missing schedule or time is dereferenced. An empty `want`
// turns the case round: Next has to give up.
TEST_P(CronNextTest, GivesTheFirstMatchingMinuteStrictlyAfter) {
  const NextCase& c = GetParam();
  auto schedule = CronSchedule::Parse(c.cron);
  ASSERT_TRUE(schedule.has_value()) << schedule.error().Text();
  auto after = base::ParseRFC3339(c.after);
  ASSERT_TRUE(after.has_value());
  std::optional<absl::Time> next = schedule->Next(*after);
  if (c.want.empty()) {
    // The streamed text is evaluated only when the check fails, which is just when `next` holds a
    // value to format.
    EXPECT_FALSE(next.has_value()) << base::FormatRFC3339(*next);
  } else {
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(base::FormatRFC3339(*next), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, CronNextTest,
    ::testing::Values(
        NextCase{"StepOverAnyMinute", "TZ=UTC */15 * * * *", "2024-05-01T10:07:30Z", "2024-05-01T10:15:00Z"},
        NextCase{"StrictlyAfter", "TZ=UTC 0 0 * * *", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
        NextCase{"WithinTheSameMinuteIsPast", "TZ=UTC 7 10 * * *", "2024-05-01T10:07:30Z",
                 "2024-05-02T10:07:00Z"},
        NextCase{"RangeWithStep", "TZ=UTC 0-30/10 9 * * *", "2024-05-01T09:25:00Z", "2024-05-01T09:30:00Z"},
        NextCase{"ValueWithStepRunsToTheEnd", "TZ=UTC 50/5 9 * * *", "2024-05-01T09:51:00Z",
                 "2024-05-01T09:55:00Z"},
        NextCase{"List", "TZ=UTC 5,35 */6 * * *", "2024-05-01T06:36:00Z", "2024-05-01T12:05:00Z"},
        NextCase{"QuestionMarkIsAny", "TZ=UTC ? ? ? ? ?", "2024-05-01T10:07:30Z", "2024-05-01T10:08:00Z"},
        NextCase{"WeekdayNames", "TZ=UTC 0 12 * * Mon-FRI", "2024-05-04T13:00:00Z", "2024-05-06T12:00:00Z"},
        NextCase{"MonthNameIntoNextYear", "TZ=UTC 0 0 1 feb *", "2024-05-01T00:00:00Z", "2025-02-01T00:00:00Z"},
        NextCase{"LeapDay", "TZ=UTC 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        NextCase{"SundayIsZero", "TZ=UTC 0 0 * * 0", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},
        // Both day fields restricted: either one is enough.
        NextCase{"EitherDayField", "TZ=UTC 0 0 1 * mon", "2024-05-01T12:00:00Z", "2024-05-06T00:00:00Z"},
        NextCase{"WeekdayStepIsRestricted", "TZ=UTC 0 0 1 * */2", "2024-05-01T12:00:00Z", "2024-05-02T00:00:00Z"},
        // One of them unrestricted: both must match.
        NextCase{"AnyDayOfMonthAndAWeekday", "TZ=UTC 0 0 * * mon", "2024-05-01T12:00:00Z", "2024-05-06T00:00:00Z"},
        NextCase{"DayOfMonthAndAnyWeekday", "TZ=UTC 0 0 1 * ?", "2024-05-01T12:00:00Z", "2024-06-01T00:00:00Z"},
        NextCase{"StepOneIsUnrestricted", "TZ=UTC 0 0 13 * */1", "2024-05-01T12:00:00Z", "2024-05-13T00:00:00Z"},
        // Europe/Berlin: 2024-03-31 02:00 CET becomes 03:00 CEST; 2024-10-27 03:00 CEST becomes 02:00 CET.
        NextCase{"ZoneNoonAcrossSpringForward", "CRON_TZ=Europe/Berlin 0 12 * * *", "2024-03-30T11:00:00Z",
                 "2024-03-31T10:00:00Z"},
        NextCase{"SkippedLocalTimeNeverMatches", "TZ=Europe/Berlin 30 2 * * *", "2024-03-30T12:00:00Z",
                 "2024-04-01T00:30:00Z"},
        NextCase{"RepeatedLocalTimeFirst", "TZ=Europe/Berlin 30 2 * * *", "2024-10-26T12:00:00Z",
                 "2024-10-27T00:30:00Z"},
        NextCase{"RepeatedLocalTimeSecond", "TZ=Europe/Berlin 30 2 * * *", "2024-10-27T00:30:00Z",
                 "2024-10-27T01:30:00Z"},
        NextCase{"ZoneOffsetOfTheAfterTime", "TZ=America/New_York 0 9 * * *", "2024-05-01T12:00:00-04:00",
                 "2024-05-02T13:00:00Z"},
        NextCase{"ThirtyFirstOfFebruaryNeverComes", "TZ=UTC 0 0 31 2 *", "2024-01-01T00:00:00Z", ""},
        NextCase{"ThirtiethOfFebruaryNeverComes", "TZ=UTC 0 0 30 feb ?", "2024-01-01T00:00:00Z", ""}),
    [](const ::testing::TestParamInfo<NextCase>& info) { return info.param.name; });

TEST(CronParseTest, RefusesWhatIsNotAFiveFieldExpression) {
  // Some messages show how the text is cut up. "-1" splits at the hyphen into an empty word and
  // "1", so the bad value quoted is the empty one. "TZ=UTC" alone is taken off as the zone and
  // leaves 0 fields. "sunday" is too long for the three-letter name lookup. "Europe" is a
  // directory, not a zone file, and 256 letters are one more than a zone name may have.
  const std::map<std::string, std::string> refused = {
      {"@daily", "descriptor \"@daily\" not accepted"},
      {"@every 1h", "descriptor \"@every\" not accepted"},
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"* * * *", "expected exactly 5 fields, found 4"},
      {"0 * * * * *", "expected exactly 5 fields, found 6"},
      {"TZ=UTC", "expected exactly 5 fields, found 0"},
      {"60 * * * *", "minute: value 60 out of range 0-59"},
      {"* 24 * * *", "hour: value 24 out of range 0-23"},
      {"* * 0 * *", "day of month: value 0 out of range 1-31"},
      {"* * * 13 *", "month: value 13 out of range 1-12"},
      {"* * * * 7", "day of week: value 7 out of range 0-6"},
      {"* * * foo *", "month: bad value \"foo\""},
      {"* * * * sunday", "day of week: bad value \"sunday\""},
      {"*/0 * * * *", "minute: bad step in \"*/0\""},
      {"5-1 * * * *", "minute: range \"5-1\" runs backwards"},
      {"1,,2 * * * *", "minute: empty list element in \"1,,2\""},
      {"1-2-3 * * * *", "minute: too many hyphens in \"1-2-3\""},
      {"-1 * * * *", "minute: bad value \"\""},
      {"TZ=Nowhere/City * * * * *", "unknown time zone \"Nowhere/City\""},
      {"TZ=../../etc/passwd * * * * *", "unknown time zone \"../../etc/passwd\""},
      {"TZ= * * * * *", "unknown time zone \"\""},
      {"TZ=Europe * * * * *", "unknown time zone \"Europe\""},
      {"TZ=Europe/Berlin: * * * * *", "unknown time zone \"Europe/Berlin:\""},
      {"TZ=Europe\\Berlin * * * * *", "unknown time zone \"Europe\\\\Berlin\""},
      {"TZ=file:/etc/localtime * * * * *", "unknown time zone \"file:/etc/localtime\""},
      {"TZ=/usr/share/zoneinfo/UTC * * * * *", "unknown time zone \"/usr/share/zoneinfo/UTC\""},
      {"TZ=" + std::string(256, 'A') + " * * * * *", "unknown time zone \"" + std::string(256, 'A') + "\""},
  };
  for (const auto& [text, want] : refused) {
    auto r = CronSchedule::Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), want) << text;
  }
}

// A zone database of the test's own in a temporary directory, named by
// TZDIR while it lives.
class ScopedZoneDir {
 public:
  ScopedZoneDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/cron-zones-XXXXXX";
    if (::mkdtemp(dir_template) != nullptr) dir_ = dir_template;
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZDIR"); old != nullptr) saved_ = old;
    ::setenv("TZDIR", dir_.c_str(), 1);
  }
  ~ScopedZoneDir() {
    if (saved_) {
      ::setenv("TZDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZDIR");
    }
    // remove_all deletes symbolic links without following them, so a link back to the directory
    // itself does no harm here.
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  // Empty when TZDIR was not set before, in which case the destructor unsets it instead of
  // restoring a value.
  std::optional<std::string> saved_;
};

// Expects a schedule for noon each day. The UTC time it returns then reveals the zone's offset:
// 10:00Z means two hours ahead, as in Berlin in summer.
std::string NextNoonAfterMayDay(const CronSchedule& schedule) {
  auto next = schedule.Next(*base::ParseRFC3339("2024-05-01T00:00:00Z"));
  return next ? base::FormatRFC3339(*next) : "never";
}

// A zone name that is not in the database never reaches the time-zone
// library, which would keep it, unknown as it is, for the life of the
// process: a zone added to the database later is then found.
TEST(CronParseTest, AnUnknownZoneIsNotRemembered) {
  // Must exist before the first Parse, since the zone check looks up TZDIR on each call.
  const ScopedZoneDir zones;
  ASSERT_FALSE(zones.dir().empty());
  const std::string text = "TZ=Quillmoor/Later_" + std::to_string(::getpid()) + " 0 12 * * *";
  auto unknown = CronSchedule::Parse(text);
  ASSERT_FALSE(unknown.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(unknown.error().Text().rfind("unknown time zone ", 0), 0u) << unknown.error().Text();

  // The file appears only after the refusal above; the same text is then parsed again, so nothing
  // but the directory has changed.
  std::filesystem::create_directories(zones.dir() + "/Quillmoor");
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin",
                             zones.dir() + "/Quillmoor/Later_" + std::to_string(::getpid()));
  auto known = CronSchedule::Parse(text);
  ASSERT_TRUE(known.has_value()) << known.error().Text();
  EXPECT_EQ(NextNoonAfterMayDay(*known), "2024-05-01T10:00:00Z") << "noon in Berlin";
}

// The library keeps every name it loads for the life of the process, so only
// the database's own spelling of a zone is taken: any number of other
// spellings of it cannot grow the daemon.
TEST(CronParseTest, OnlyTheDatabasesOwnSpellingOfAZoneIsTaken) {
  // Doubled, leading and trailing slashes produce an empty path element, which is refused; the
  // spellings with a dot already fail the character check.
  const std::vector<std::string> refused = {
      "America//Argentina/Buenos_Aires", "America/Argentina//Buenos_Aires", "Europe///Berlin",
      "Europe/Berlin/",                  "/Europe/Berlin",                  "//UTC",
      "Europe/./Berlin",                 "Europe/../Europe/Berlin",         "./UTC"};
  for (const std::string& zone : refused) {
    auto r = CronSchedule::Parse("TZ=" + zone + " 0 12 * * *");
    ASSERT_FALSE(r.has_value()) << zone;
    EXPECT_EQ(r.error().Text(), "unknown time zone " + base::Quote(zone));
  }
  // Covers a name three levels deep, a "+" in a name, a name without a directory, and UTC, which
  // is accepted without a file. The sign in Etc/GMT+5 is reversed by convention: the zone lies
  // five hours behind UTC, so its noon is 17:00Z.
  const std::map<std::string, std::string> accepted = {
      {"America/Argentina/Buenos_Aires", "2024-05-01T15:00:00Z"},
      {"Etc/GMT+5", "2024-05-01T17:00:00Z"},
      {"GB", "2024-05-01T11:00:00Z"},
      {"UTC", "2024-05-01T12:00:00Z"}};
  for (const auto& [zone, noon] : accepted) {
    auto s = CronSchedule::Parse("CRON_TZ=" + zone + " 0 12 * * *");
    ASSERT_TRUE(s.has_value()) << zone << ": " << s.error().Text();
    EXPECT_EQ(NextNoonAfterMayDay(*s), noon) << zone;
  }
}

// A directory that links elsewhere in the database, itself included, would
// give each zone below it ever more spellings; a link to a zone is a name of
// the database like any other.
TEST(CronParseTest, ZonesAreNotReachedThroughLinkedDirectories) {
  const ScopedZoneDir zones;
  ASSERT_FALSE(zones.dir().empty());
  const std::string area = "Area_" + std::to_string(::getpid());
  std::filesystem::create_directories(zones.dir() + "/" + area);
  std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", zones.dir() + "/" + area + "/City");
  // The target is relative to the link's own directory, so Loop leads back to the database root
  // and could be repeated without end.
  std::filesystem::create_directory_symlink(".", zones.dir() + "/Loop");
  std::filesystem::create_directory_symlink(area, zones.dir() + "/Linked");
  // Accepted, unlike the two links above: the last element is checked with links followed, the
  // directories before it without.
  std::filesystem::create_symlink(area + "/City", zones.dir() + "/Alias_" + area);

  // The explicit std::string gives the list's elements one type; a bare literal beside the
  // concatenated strings would not compile.
  for (const std::string& zone :
       {"Loop/" + area + "/City", "Loop/Loop/" + area + "/City", std::string("Linked/City")}) {
    auto r = CronSchedule::Parse("TZ=" + zone + " 0 12 * * *");
    ASSERT_FALSE(r.has_value()) << zone;
    EXPECT_EQ(r.error().Text(), "unknown time zone " + base::Quote(zone));
  }
  for (const std::string& zone : {area + "/City", "Alias_" + area}) {
    auto s = CronSchedule::Parse("TZ=" + zone + " 0 12 * * *");
    ASSERT_TRUE(s.has_value()) << zone << ": " << s.error().Text();
    EXPECT_EQ(NextNoonAfterMayDay(*s), "2024-05-01T10:00:00Z") << zone;
  }
}

// The leading tab matters as well: the zone prefix is looked for in the first word, not at the
// first character.
TEST(CronParseTest, ReadsFieldsSeparatedByAnyWhiteSpace) {
  auto s = CronSchedule::Parse("\tTZ=UTC  0\t12 *\n* *  ");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto next = s->Next(*base::ParseRFC3339("2024-05-01T00:00:00Z"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(base::FormatRFC3339(*next), "2024-05-01T12:00:00Z");
}

}  // namespace
}  // namespace platform
