// Time and duration texts in the forms the bus, the settings and the logs use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "pkg/base/error.h"

namespace base {

// The unset time: midnight UTC, 1 January of the year 1.
absl::Time ZeroTime();
inline bool IsZeroTime(absl::Time t) { return t == ZeroTime(); }

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// and no fraction when it is zero: "2024-05-01T10:00:00.5Z".
std::string FormatRFC3339(absl::Time t);

// Reads RFC 3339 text with any fraction and a "Z" or numeric zone.
Result<absl::Time> ParseRFC3339(std::string_view text);

// Go's duration text: "1.5s", "24h0m0s", "100ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
