#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "internal/adapter/poller/poller.h"

namespace poller {

std::string UpdateKey(const storeapi::UpdateInfo& u) { return u.Backend + "|" + u.Scope + "|" + u.PackageID; }

std::string UpdatesSignature(const std::vector<storeapi::UpdateInfo>& updates) {
  if (updates.empty()) return "";
  std::vector<std::string> lines;
  lines.reserve(updates.size());
  for (const storeapi::UpdateInfo& u : updates) lines.push_back(UpdateKey(u) + "|" + u.NewVersion);
  std::sort(lines.begin(), lines.end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The line and its terminating zero byte go in together (c_str keeps the zero).
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (const std::string& line : lines) ok = ok && EVP_DigestUpdate(ctx.get(), line.c_str(), line.size() + 1) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1;
  if (!ok) return "";  // only when the library cannot allocate

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace poller
