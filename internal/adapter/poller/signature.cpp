#include <algorithm>

#include "internal/adapter/poller/poller.h"
#include "internal/platform/sha256.h"

namespace poller {

std::string UpdateKey(const storeapi::UpdateInfo& u) { return u.Backend + "|" + u.Scope + "|" + u.PackageID; }

std::string UpdatesSignature(const std::vector<storeapi::UpdateInfo>& updates) {
  if (updates.empty()) return "";
  std::vector<std::string> lines;
  lines.reserve(updates.size());
  for (const storeapi::UpdateInfo& u : updates) lines.push_back(UpdateKey(u) + "|" + u.NewVersion);
  std::sort(lines.begin(), lines.end());

  platform::Sha256 hash;
  // The line and its terminating zero byte go in together (c_str keeps the zero).
  for (const std::string& line : lines) hash.Update(std::string_view(line.c_str(), line.size() + 1));
  return hash.HexDigest();
}

}  // namespace poller
