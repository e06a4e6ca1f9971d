/*
 * Runs the text readers on literal input, without any tool behind them. The cases sit at the
 * edges: empty text, short rows, several colons, unknown units, and text that must be refused
 * instead of being read halfway.
 */
#include "internal/adapter/flatpak/output_parsing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flatpak {
namespace {

using ::testing::ElementsAre;

TEST(SplitColumns, SplitsAtEveryTab) {
  // The 7 only reserves room: four pieces come back, with no padding.
  EXPECT_THAT(splitColumns("a\t b\t\tc", 7), ElementsAre("a", " b", "", "c"));
  EXPECT_THAT(splitColumns("single", 3), ElementsAre("single"));
  EXPECT_THAT(splitColumns("", 3), ElementsAre(""));
}

TEST(FieldOrEmpty, TrimsAndToleratesShortRows) {
  const std::vector<std::string> row = {"id", "  Name  "};
  EXPECT_EQ(fieldOrEmpty(row, 1), "Name");
  EXPECT_EQ(fieldOrEmpty(row, 2), "");
}

TEST(SplitKV, SplitsAtTheFirstColon) {
  auto kv = splitKV("  Installed :  5.1 kB ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "Installed");
  EXPECT_EQ(kv->value, "5.1 kB");

  // The colons in the scheme and before the port stay in the value.
  kv = splitKV("Homepage: https://example.org:8080/x");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "Homepage");
  EXPECT_EQ(kv->value, "https://example.org:8080/x");

  // A colon at the end still makes a pair, unlike a line without one.
  kv = splitKV("Collection:");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->value, "");

  EXPECT_FALSE(splitKV(":leading colon"));
  EXPECT_FALSE(splitKV("no pair here"));
}

TEST(ParseSize, ReadsNumbersWithPowerOfTwoUnits) {
  struct Case {
    std::string text;
    int64_t bytes;
  };
  // "1.5 kB" is 1.5 * 1024 = 1536, and 0.9 * 1024 = 921.6 becomes 921.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"?", 0},
      {"  ?  ", 0},
      {"1.5 kB", 1536},
      {"1.5 KB", 1536},
      {"2 MiB", 2097152},
      {"3 GB", 3221225472},
      {"1 TiB", 1099511627776},
      {"512 bytes", 512},
      {"7 b", 7},
      {"42", 42},
      {"12 parsecs", 12},
      {"5.1\u00a0kB", 5222},  // the tool separates with a no-break space
      {"0.9 kB", 921},        // truncated toward zero
  };
  for (const Case& c : cases) {
    auto got = parseSize(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(ParseSize, RefusesTextThatIsNotANumber) {
  // strtod would read "0x10" as 16, so the check for "x" is what refuses it; "1,5" stops at the
  // comma.
  for (const char* text : {"kB 5", "1,5 kB", "about 3 MB", "0x10 kB"}) {
    auto got = parseSize(text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("invalid syntax")) << text;
  }
}

}  // namespace
}  // namespace flatpak
