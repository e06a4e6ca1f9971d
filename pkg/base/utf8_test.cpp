/*
 * Checks cutting, decoding, encoding and scrubbing on characters of one to four bytes and on
 * broken sequences.
 */
#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, CutNeverSplitsACharacter) {
  // The bytes are a at 0, é at 1 and 2, € at 3 to 5: six in all.
  const std::string s = "a\xc3\xa9\xe2\x82\xac";  // a é €
  EXPECT_EQ(CutAtCharBoundary(s, 10), s);
  EXPECT_EQ(CutAtCharBoundary(s, 6), s);
  EXPECT_EQ(CutAtCharBoundary(s, 5), "a\xc3\xa9");
  // Byte 4 continues €, so the cut steps back to 3 and drops the whole character.
  EXPECT_EQ(CutAtCharBoundary(s, 4), "a\xc3\xa9");
  EXPECT_EQ(CutAtCharBoundary(s, 2), "a");
  EXPECT_EQ(CutAtCharBoundary(s, 0), "");
}

TEST(Utf8Test, DecodeAndAppendRoundTrip) {
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s, 0);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, s.size());
  }
  EXPECT_EQ(DecodeRune("\xe2\x82", 0).rune, kRuneError);  // truncated
}

}  // namespace
}  // namespace base

TEST(ScrubUTF8Test, ReplacesEachBadByteAndKeepsValidText) {
  EXPECT_EQ(base::ScrubUTF8("a\xc3\xa9z"), "a\xc3\xa9z");
  EXPECT_EQ(base::ScrubUTF8("a\xff\xfe"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(base::ScrubUTF8("\xc3"), "\xEF\xBF\xBD");  // cut sequence
  // The three bytes would give U+D800; ED is refused alone, then A0 and 80 are each stray.
  EXPECT_EQ(base::ScrubUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
