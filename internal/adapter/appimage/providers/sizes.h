// The size test most providers share.
#pragma once

#include <cstdint>
#include <utility>

#include "internal/adapter/appimage/providers/provider.h"

namespace providers {

// Both sizes are known (greater than 0) and differ.
inline bool SizesDiffer(std::int64_t resolved, std::int64_t installed) {
  return resolved > 0 && installed > 0 && resolved != installed;
}

// Resolves with the provider, then compares the release's size with the
// installed file's.
inline base::Result<bool> ResolvedSizeDiffers(const UpdateProvider& provider, std::stop_token stop,
                                              const Config& config, const Current& current) {
  auto info = provider.Resolve(std::move(stop), config);
  if (!info) return base::Fail(info.error());
  return SizesDiffer(info->Size, current.Size);
}

}  // namespace providers
