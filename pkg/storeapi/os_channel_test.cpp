/*
 * Checks the exact matching of channel names, the cutting of tag and digest, and the reference
 * built for a new channel.
 */
#include "pkg/storeapi/os_channel.h"

#include <gtest/gtest.h>

namespace storeapi {
namespace {

TEST(OSChannelTest, OnlyTheThreeChannelsByteForByte) {
  for (const char* ok : {"stable", "beta", "canary"}) EXPECT_TRUE(ValidChannel(ok)) << ok;
  // The misses differ by case, a leading space, a trailing newline, emptiness or an unlisted name.
  for (const char* bad : {"Stable", " beta", "canary\n", "", "nightly"}) EXPECT_FALSE(ValidChannel(bad)) << bad;
}

TEST(OSChannelTest, ImageBaseDropsTagAndDigestButKeepsARegistryPort) {
  struct Case {
    const char* image;
    const char* base;
  };
  // In "localhost:5000/quillmoor/os" the colon precedes the last slash, so nothing is cut;
  // "os:canary" has no slash and still loses its tag.
  const Case cases[] = {
      {"ghcr.io/quillmoor/os:stable", "ghcr.io/quillmoor/os"},
      {"ghcr.io/quillmoor/os:stable@sha256:abc", "ghcr.io/quillmoor/os"},
      {"ghcr.io/quillmoor/os@sha256:abc", "ghcr.io/quillmoor/os"},
      {"ghcr.io/quillmoor/os", "ghcr.io/quillmoor/os"},
      {"localhost:5000/quillmoor/os", "localhost:5000/quillmoor/os"},
      {"localhost:5000/quillmoor/os:beta", "localhost:5000/quillmoor/os"},
      {"os:canary", "os"},
      {"@sha256:abc", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageBase(c.image), c.base) << c.image;
}

TEST(OSChannelTest, RefForChannelTagsTheBaseOrGivesNothing) {
  EXPECT_EQ(RefForChannel("ghcr.io/quillmoor/os@sha256:abc", "beta"), "ghcr.io/quillmoor/os:beta");
  EXPECT_EQ(RefForChannel("localhost:5000/os:stable", "canary"), "localhost:5000/os:canary");
  // Without a base the result is empty, not ":beta".
  EXPECT_EQ(RefForChannel("@sha256:abc", "beta"), "");
}

}  // namespace
}  // namespace storeapi
