#include "internal/platform/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "pkg/base/quote.h"

namespace platform {

namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// Longer names first, so "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs, MICRO SIGN
    {"ms", 1'000'000},
    {"h", 3'600'000'000'000},
    {"m", 60'000'000'000},
    {"s", 1'000'000'000},
};

constexpr std::uint64_t kMaxNanoseconds = std::numeric_limits<std::int64_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return base::Fail("invalid duration " + base::Quote(text)); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return invalid();

  std::uint64_t total = 0;  // magnitude; the sign is applied at the end
  while (!rest.empty()) {
    // The number: whole part and optional fraction, at least one digit in all.
    std::uint64_t whole = 0;
    bool whole_overflow = false;
    std::size_t digits = 0;
    for (; !rest.empty() && IsDigit(rest.front()); rest.remove_prefix(1), ++digits) {
      const auto digit = static_cast<std::uint64_t>(rest.front() - '0');
      if (whole_overflow || whole > (kMaxNanoseconds - digit) / 10) {
        whole_overflow = true;
        continue;
      }
      whole = whole * 10 + digit;
    }
    // The fraction as digits over a power of ten, so that "0.3s" is exactly
    // 300ms; digits past what 63 bits hold are dropped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool fraction_full = false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      for (; !rest.empty() && IsDigit(rest.front()); rest.remove_prefix(1), ++digits) {
        if (fraction_full || fraction > (kMaxNanoseconds - 9) / 10) {
          fraction_full = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(rest.front() - '0');
        scale *= 10;
      }
    }
    if (digits == 0 || whole_overflow) return invalid();

    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (rest.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return invalid();
    rest.remove_prefix(unit->name.size());

    const auto per = static_cast<std::uint64_t>(unit->nanoseconds);
    if (whole > kMaxNanoseconds / per) return invalid();
    std::uint64_t value =
        whole * per + static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(per) / scale));
    if (value > kMaxNanoseconds || total > kMaxNanoseconds - value) return invalid();
    total += value;
  }
  const auto magnitude = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -magnitude : magnitude);
}

}  // namespace platform
