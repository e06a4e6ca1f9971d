#include "internal/platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct KnownDigest {
  std::string what;
  std::string message;
  std::string hex;
};

// Published test vectors, and zero bytes inside and at the end of a message.
const std::vector<KnownDigest> kKnownDigests = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"zero bytes", std::string("a\0b\0", 4), "8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc9"},
};

TEST(Sha256Test, GivesTheKnownDigestsInOneCallAndInPieces) {
  for (const KnownDigest& known : kKnownDigests) {
    SCOPED_TRACE(known.what);
    EXPECT_EQ(Sha256Hex(known.message), known.hex);

    // Pieces of uneven sizes, some empty, some across the 64-byte blocks.
    Sha256 hash;
    std::size_t at = 0;
    for (std::size_t piece = 0; at < known.message.size(); piece = (piece * 7 + 13) % 150) {
      hash.Update(std::string_view(known.message).substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(hash.HexDigest(), known.hex);
  }
}

TEST(Sha256Test, ADigestStartsANewMessage) {
  Sha256 hash;
  hash.Update("abc");
  EXPECT_EQ(hash.HexDigest(), kKnownDigests[1].hex);
  EXPECT_EQ(hash.HexDigest(), kKnownDigests[0].hex);
  hash.Update("abc");
  EXPECT_EQ(hash.HexDigest(), kKnownDigests[1].hex);
}

}  // namespace
}  // namespace platform
