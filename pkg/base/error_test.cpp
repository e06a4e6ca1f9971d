/*
 * Checks that an error can gain context without losing what callers test for. The tests put text
 * in front of an error, behind it or in its place, then ask the result for its identity, direct
 * cause or payload. The last test does the same for Result values, where only a failure gains
 * text.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kShared("package not found");

struct Payload {
  std::string backend;
  int count;
};

TEST(ErrorTest, WrapBuildsContextTextAndKeepsIdentity) {
  const Error once = Wrap("flatpak list", kShared);
  // Each Wrap puts its context in front, so the outermost context comes first in the text; Cause()
  // goes back one step, not to the root.
  const Error twice = Wrap("store", once);
  EXPECT_EQ(twice.Text(), "store: flatpak list: package not found");
  EXPECT_TRUE(twice.Is(kShared));
  EXPECT_TRUE(Is(once, kShared));
  ASSERT_TRUE(twice.Cause().has_value());
  EXPECT_EQ(twice.Cause()->Text(), "flatpak list: package not found");
  EXPECT_FALSE(kShared.Cause().has_value());
}

TEST(ErrorTest, SameTextIsNotTheSameError) {
  const Error lookalike("package not found");
  EXPECT_FALSE(Wrap("ctx", lookalike).Is(kShared));
  EXPECT_FALSE(kShared.Is(lookalike));
  // A copy shares the identity of the value it was copied from.
  const Error copy = kShared;
  EXPECT_TRUE(Wrap("ctx", copy).Is(kShared));
}

TEST(ErrorTest, WithCauseKeepsFreeFormText) {
  const Error e = Error::WithCause("lookup failed", kShared);
  EXPECT_EQ(e.Text(), "lookup failed");
  EXPECT_TRUE(e.Is(kShared));
}

TEST(ErrorTest, WithDetailAppendsAndKeepsIdentity) {
  const Error e = WithDetail(kShared, "org.example.App");
  EXPECT_EQ(e.Text(), "package not found: org.example.App");
  EXPECT_TRUE(e.Is(kShared));
}

TEST(ErrorTest, PayloadIsFoundByKindThroughWrapping) {
  const Error inner = Error::WithPayload("nix: license acceptance required for: a", Payload{"nix", 1});
  const Error outer = Wrap("install", Wrap("nix profile", inner));
  const Payload* p = outer.As<Payload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->backend, "nix");
  EXPECT_EQ(p->count, 1);
  // The lookup goes by the payload's type: no int was attached, so the result is null, not a
  // converted Payload.
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(Error("nix: license acceptance required for: a").As<Payload>(), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  Result<int> failed = Fail("boom");
  ASSERT_FALSE(failed);
  Result<int> wrapped = WrapResult("ctx", failed);
  EXPECT_EQ(wrapped.error().Text(), "ctx: boom");
  // The int must be named, because a bare 3 gives the compiler no Result to deduce it from.
  EXPECT_EQ(*WrapResult<int>("ctx", 3), 3);
  Result<void> ok = Ok();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace base
