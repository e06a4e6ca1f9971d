#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, CutNeverSplitsACharacter) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac";  // a é €
  EXPECT_EQ(CutAtCharBoundary(s, 10), s);
  EXPECT_EQ(CutAtCharBoundary(s, 6), s);
  EXPECT_EQ(CutAtCharBoundary(s, 5), "a\xc3\xa9");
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
