/*
 * Checks ParseDuration from two sides: a table of texts with the exact nanosecond count each must
 * give, and a list of texts that must fail with the complete error message.
 */
#include "internal/platform/duration.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ReadsGoStyleDurationTexts) {
  // The long rows sit on the edge of the range: 2562047h47m16.854775807s adds up to exactly
  // INT64_MAX nanoseconds. The lowest value tested is -INT64_MAX, since the sign is applied to a
  // magnitude that must itself fit.
  const std::map<std::string, std::chrono::nanoseconds> good = {
      {"24h", 24h},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"-1h", -1h},
      {"+10m", 10min},
      {"2s", 2s},
      {"100ms", 100ms},
      {"5us", 5us},
      {"5\xC2\xB5s", 5us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"0.3s", 300ms},
      {"1.1s", 1100ms},
      {"0.000000001s", 1ns},
      {"1.000000000000000000001h", 1h},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775807ns", std::chrono::nanoseconds(-INT64_MAX)},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), want.count()) << text;
  }
}

TEST(DurationTest, RefusesAnythingElse) {
  // 18446744073709551626 is 2^64 + 10, so an accumulator that wrapped would read it as 10. The
  // last text uses the Greek letter mu, not the MICRO SIGN in the unit table.
  for (const char* text : {"", "daily", "1", "10", "h", "1d", "1 h", " 1h", "1h ", "inf", "-inf", "1.5", ".h",
                           "1hh", "--1h", "1e3s", "9999999999999999999h", "2562048h", "9223372036854775808ns",
                           "18446744073709551626ns", "1\xCE\xBCs"}) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().Text(), "invalid duration " + std::string("\"") + text + "\"") << text;
  }
}

}  // namespace
}  // namespace platform
