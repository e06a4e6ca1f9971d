// Duration texts of the settings, such as "24h", "1h30m", "1.5h" or "-10m":
// an optional sign, then one or more decimal numbers (a fraction allowed),
// each followed by one of the units "ns", "us", "µs", "ms", "s", "m", "h";
// a lone "0" is accepted too.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/base/error.h"

namespace platform {

// The duration, or `invalid duration "<text>"` (also when it does not fit in
// 64-bit nanoseconds).
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform
