/*
 * Checks the text helpers on ASCII, on multi-byte characters and on input at the edges, such as
 * blank or malformed text. Non-ASCII input is spelled as UTF-8 bytes, so the expected results are
 * exact byte sequences.
 */
#include "pkg/base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TextTest, ToLowerFollowsUnicode) {
  EXPECT_EQ(ToLower("GIMP Paint"), "gimp paint");
  // The literal is split because the C of COLE would otherwise be read as a further hex digit of
  // the escape.
  EXPECT_EQ(ToLower("\xC3\x89" "COLE"), "\xC3\xA9" "cole");           // École
  EXPECT_EQ(ToLower("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ -> σοφ
  EXPECT_EQ(ToLower("bad\xFFX"), "bad\xFFx");
}

TEST(TextTest, TrimAndFieldsUseUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  foo \t\n"), "foo");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("   "), "");
  // The euro sign ends in continuation bytes, which must not be trimmed on their own.
  EXPECT_EQ(TrimSpace("\xE2\x82\xAC"), "\xE2\x82\xAC");
  const auto words = Fields(" a  b\xC2\xA0" "c\t");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
  EXPECT_TRUE(Fields("  ").empty());
}

TEST(TextTest, NonEmptyLinesDropsBlankLinesAndTrimsEachLine) {
  // The tab inside "a\tb" stays, as only the ends of a line are trimmed.
  EXPECT_THAT(NonEmptyLines("\n  a\tb \r\n\n\t\nc\r\n  "), ElementsAre("a\tb", "c"));
  EXPECT_THAT(NonEmptyLines(" \n\r\n"), IsEmpty());
}

TEST(TextTest, EqualFoldASCIIFoldsOnlyASCIILetters) {
  EXPECT_TRUE(EqualFoldASCII("UpdateURL", "updateurl"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("name", "names"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // one apart from 'A'-'a', but not letters
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // É and é
}

}  // namespace
}  // namespace base
