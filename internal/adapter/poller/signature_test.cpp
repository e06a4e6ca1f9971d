/*
 * Pins the update signature to a fixed digest, so a change to the line format or separators fails
 * here, and checks which differences between lists alter it.
 */
#include <gtest/gtest.h>

#include "internal/adapter/poller/fake_ports_test_util.h"
#include "internal/adapter/poller/poller.h"

namespace poller {
namespace {

TEST(UpdatesSignatureTest, HashesTheSortedUpdateLines) {
  EXPECT_EQ(UpdatesSignature({}), "");
  const auto a = Update("flatpak", "org.a", "2");
  const auto b = Update("nix", "hello", "2.12");
  // printf 'flatpak|user|org.a|2\0nix|user|hello|2.12\0' | sha256sum
  EXPECT_EQ(UpdatesSignature({b, a}), "a90a7f4a71ef4b407b8c0a203fc7effeaa16f66cdd2629fc76911a2e6cd88a3a");
  EXPECT_EQ(UpdatesSignature({a, b}), UpdatesSignature({b, a})) << "order does not matter";
  EXPECT_NE(UpdatesSignature({a, b}), UpdatesSignature({a, Update("nix", "hello", "2.13")}));
  // Only the scope differs, "user" against "system", so the scope must be part of the hashed line.
  EXPECT_NE(UpdatesSignature({a}), UpdatesSignature({Update("flatpak", "org.a", "2", "system")}));
  EXPECT_EQ(UpdateKey(b), "nix|user|hello");
}

}  // namespace
}  // namespace poller
