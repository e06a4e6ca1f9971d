#include "pkg/base/timefmt.h"

#include <cstdint>
#include <cstdlib>

#include "pkg/base/quote.h"

namespace base {

absl::Time ZeroTime() { return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone()); }

std::string FormatRFC3339(absl::Time t) {
  // %E*S writes the fraction with trailing zeros dropped; the zone is always UTC.
  return absl::FormatTime("%E4Y-%m-%dT%H:%M:%E*SZ", t, absl::UTCTimeZone());
}

Result<absl::Time> ParseRFC3339(std::string_view text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) {
    return Fail("parsing time " + Quote(text) + ": " + err);
  }
  return t;
}

namespace {

// Writes v/10^prec with the fraction's trailing zeros (and a bare point) dropped,
// as Go's Duration.String does for each unit.
std::string FormatScaled(std::uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a leading digit.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatScaled(u, 3) + "\u00b5s";
    } else {
      out = FormatScaled(u, 6) + "ms";
    }
  } else {
    const std::uint64_t secs_total = u / 1'000'000'000ULL;
    const std::uint64_t frac = u % 1'000'000'000ULL;
    out = FormatScaled(secs_total % 60 * 1'000'000'000ULL + frac, 9) + "s";
    const std::uint64_t mins_total = secs_total / 60;
    if (mins_total > 0) {
      out = std::to_string(mins_total % 60) + "m" + out;
      const std::uint64_t hours = mins_total / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
