#include "pkg/base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // é prints as itself
      {"\xc2\xa0", R"("\u00a0")"},                       // no-break space does not print
      {"\xe2\x80\x8b", R"("\u200b")"},                   // zero-width space (format char)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // emoji prints
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},           // language tag (format char)
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},             // encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                     // overlong form is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, ListText) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"distrobox"}), "[distrobox]");
  EXPECT_EQ(ListText({"flatpak", "nix", "brew"}), "[flatpak nix brew]");
}

}  // namespace
}  // namespace base
