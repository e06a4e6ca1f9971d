// SHA-256 digests as lower-case hexadecimal text.
//
//   platform::Sha256 hash;
//   hash.Update("ab");
//   hash.Update("c");
//   hash.HexDigest()          ->  "ba7816bf...f20015ad"
//   platform::Sha256Hex("abc")  ->  the same in one call
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds bytes to the message; any bytes, zero bytes included.
  void Update(std::string_view data);
  // The digest of everything added since the start (or the last digest); the
  // hasher then starts a new message. Empty only when the library could not
  // allocate its state.
  std::string HexDigest();

 private:
  void Begin();

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

// The digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace platform
