// The JSON form of an update source: compact, members in a fixed order, each
// left out when empty (false for the flag); unknown members are ignored when
// reading.
#pragma once

#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/provider.h"
#include "pkg/base/error.h"

namespace providers {

base::Result<std::string> MarshalConfig(const Config& config);

// An empty text gives an empty Config.
base::Result<Config> UnmarshalConfig(std::string_view text);

}  // namespace providers
