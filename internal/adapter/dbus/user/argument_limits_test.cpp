/*
 * Pins the argument limits at their edges: a value exactly at a limit passes and one byte or one
 * level more is refused. The nesting scan is tested alone with a small limit of 3, and then
 * through CheckArgument with the real one, where the error texts are compared word for word.
 */
#include "internal/adapter/dbus/user/argument_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace user {
namespace {

// Nested(3) gives "[[[]]]", which is balanced and exactly 3 levels deep.
std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct DepthCase {
  std::string name;
  std::string text;
  bool too_deep;  // deeper than 3 levels
};

class JsonDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepthTest, CountsOnlyBracketsOutsideStrings) {
  EXPECT_EQ(JsonNestsDeeperThan(GetParam().text, 3), GetParam().too_deep) << GetParam().text;
}

// In EscapedBackslashEndsTheString the first bracket makes depth 1, the string closes after its
// escaped backslash, and the next three brackets reach 4. SiblingsDoNotAdd goes back to 1 between
// its elements and so peaks at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepthTest,
    ::testing::Values(DepthCase{"ThreeLevels", R"({"a":[{"b":1}]})", false},
                      DepthCase{"FourLevels", R"({"a":[{"b":[1]}]})", true},
                      DepthCase{"SiblingsDoNotAdd", "[[[1]],[[2]],[[3]]]", false},
                      DepthCase{"BracketsInsideStrings", R"(["[[[[{{{{"])", false},
                      DepthCase{"EscapedQuoteKeepsTheString", R"(["\"[[[[["])", false},
                      DepthCase{"EscapedBackslashEndsTheString", R"(["\\",[[[1]]]])", true},
                      DepthCase{"UnbalancedClosersDoNotGoNegative", "]]]]][[[1]]]", false},
                      DepthCase{"Unterminated", std::string(10, '['), true}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

TEST(ArgumentLimitsTest, EachKindHasItsOwnLimit) {
  EXPECT_TRUE(CheckArgument(std::string(kMaxShortArgBytes, 'a'), ArgKind::kShort, 1));
  auto long_id = CheckArgument(std::string(kMaxShortArgBytes + 1, 'a'), ArgKind::kShort, 2);
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().Text(), "argument 2 too long: 8193 bytes, at most 8192");

  const std::string big_json = "[\"" + std::string(kMaxShortArgBytes * 10, 'a') + "\"]";
  EXPECT_TRUE(CheckArgument(big_json, ArgKind::kJson, 1)) << "JSON may be far longer than an id";
  // Spaces hold no brackets, so only the length can cause this refusal.
  EXPECT_FALSE(CheckArgument(std::string(kMaxJsonArgBytes + 1, ' '), ArgKind::kJson, 1));
  EXPECT_TRUE(CheckArgument(std::string(kMaxDocumentArgBytes, 'x'), ArgKind::kDocument, 1));
  EXPECT_FALSE(CheckArgument(std::string(kMaxDocumentArgBytes + 1, 'x'), ArgKind::kDocument, 1));

  EXPECT_TRUE(CheckArgument(Nested(kMaxJsonDepth), ArgKind::kJson, 1));
  auto deep = CheckArgument(Nested(kMaxJsonDepth + 1), ArgKind::kJson, 1);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "argument 1 nested too deeply: more than 256 levels");
  // The same text that failed as JSON passes as a document, since CheckArgument calls the scan for
  // kJson alone.
  EXPECT_TRUE(CheckArgument(Nested(kMaxJsonDepth + 1), ArgKind::kDocument, 1)) << "only JSON is read for nesting";
}

}  // namespace
}  // namespace user
