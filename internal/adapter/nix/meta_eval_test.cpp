// The metadata expression and its reply, without running `nix`.
#include "internal/adapter/nix/meta_eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The expected texts are C++ literals: "\\n" stands for the two characters backslash and n, not
// for a line break.
TEST(NixQuoteTest, EscapesEverythingSpecialInsideAString) {
  EXPECT_EQ(nixQuote("plain-name_1"), "plain-name_1");
  EXPECT_EQ(nixQuote("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(nixQuote("line\nnext\rback"), "line\\nnext\\rback");
  EXPECT_EQ(nixQuote("${x} $y $${z}"), "\\${x} $y $\\${z}");
  EXPECT_EQ(nixQuote("end$"), "end$");
}

TEST(BuildMetaExprTest, OneEvaluationForAllNamesOfTheFlake) {
  // The length 3 is needed: without it the string would stop at the NUL and the name would be a
  // plain "x".
  const std::string expr = buildMetaExpr("github:NixOS/nixpkgs/abc", {"hello", "a\"b", std::string("x\0y", 3)});
  EXPECT_THAT(expr, HasSubstr("flake = builtins.getFlake \"github:NixOS/nixpkgs/abc\";"));
  EXPECT_THAT(expr, HasSubstr("sys = \"x86_64-linux\";"));
  EXPECT_THAT(expr, HasSubstr("(flake.legacyPackages.${sys} or {}) // (flake.packages.${sys} or {})"));
  EXPECT_THAT(expr, HasSubstr("p.meta.homepage == [] then null"));
  EXPECT_THAT(expr, HasSubstr("[ \"hello\" \"a\\\"b\" ])"));
  // The name with the NUL must be gone altogether, neither escaped into the text nor present as a
  // raw byte, which the next check covers.
  EXPECT_THAT(expr, Not(HasSubstr("x\\0y")));
  EXPECT_EQ(expr.find('\0'), std::string::npos);
}

TEST(ParseMetaReplyTest, KeepsEntriesThatAreNotNull) {
  auto entries = parseMetaReply(R"({
    "hello": {"description": "Says hello", "longDescription": null, "homepage": "https://example.org",
              "license": "GPL-3.0+", "maintainers": ["Ann", "Bob"]},
    "missing": null,
    "bare": {"description": null, "longDescription": null, "homepage": null, "license": null, "maintainers": []}
  })");
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at("hello").Description, "Says hello");
  EXPECT_THAT(entries->at("hello").Maintainers, ElementsAre("Ann", "Bob"));
  // Nulls and an empty list read as default fields, yet the entry is kept, unlike "missing", whose
  // whole value is null.
  EXPECT_EQ(entries->at("bare"), nixMeta{});
  EXPECT_FALSE(parseMetaReply("[1]"));
  // A string where a list belongs makes the JSON library throw, which must come back as a failed
  // result and not as an exception.
  EXPECT_FALSE(parseMetaReply("{\"a\": {\"maintainers\": \"x\"}}"));
  // A value that is neither metadata nor null is no empty entry to cache.
  EXPECT_FALSE(parseMetaReply("{\"a\": \"text\"}"));
  EXPECT_FALSE(parseMetaReply("{\"a\": []}"));
  // Empty output is no JSON document, so it is a parse error and not an empty map.
  EXPECT_FALSE(parseMetaReply(""));
}

}  // namespace
}  // namespace nix
