/*
 * Checks time and duration texts against fixed literals, so a format that changed would show even
 * if parsing changed along with it. At builds the expected instants from civil UTC fields plus
 * nanoseconds, and parsed times are compared with those instants rather than with text.
 */
#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::nanoseconds;

absl::Time At(int y, int mo, int d, int h, int mi, int s, int64_t nanos = 0) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()) + absl::Nanoseconds(nanos);
}

TEST(TimeFormatTest, RFC3339DropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(2024, 5, 1, 10, 0, 0)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(2024, 5, 1, 10, 0, 0, 500'000'000)), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(At(2024, 5, 1, 10, 0, 0, 123'456'789)), "2024-05-01T10:00:00.123456789Z");
  // 1'000 ns is 0.000001 s: the zeros after the last non-zero digit go, those before it stay.
  EXPECT_EQ(FormatRFC3339(At(2024, 5, 1, 10, 0, 0, 1'000)), "2024-05-01T10:00:00.000001Z");
}

TEST(TimeFormatTest, ParseRFC3339) {
  EXPECT_EQ(*ParseRFC3339("2024-05-01T10:00:00.5Z"), At(2024, 5, 1, 10, 0, 0, 500'000'000));
  // Noon at +02:00 is 10:00 UTC; instants are compared, so the zone of the text plays no part.
  EXPECT_EQ(*ParseRFC3339("2024-05-01T12:00:00+02:00"), At(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), ZeroTime());
  EXPECT_FALSE(ParseRFC3339("yesterday"));
}

TEST(TimeFormatTest, DurationsPrintLikeGo) {
  // Each duration converts to nanoseconds: 1500 µs is 1'500'000 ns, so the millisecond branch
  // prints it as 1.5ms.
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {std::chrono::microseconds(1), "1\u00b5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {std::chrono::milliseconds(100), "100ms"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::hours(24), "24h0m0s"},
      {std::chrono::hours(1) + std::chrono::milliseconds(1), "1h0m0.001s"},
      {-std::chrono::seconds(5), "-5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace base
