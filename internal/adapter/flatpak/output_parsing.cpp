/*
 * Turns text printed by the flatpak tool into columns, key/value pairs and byte counts. Rows are
 * split first and trimmed later: splitColumns keeps each piece as it stands, blanks included, and
 * fieldOrEmpty trims the one asked for. parseSize cuts its text into number and unit, has
 * ParseFloat judge the number strictly and multiplies by the unit's factor. The results own their
 * text, so they may outlive the line they came from.
 */
#include "internal/adapter/flatpak/output_parsing.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "pkg/base/text.h"

namespace flatpak {

std::vector<std::string> splitColumns(std::string_view line, std::size_t expected) {
  std::vector<std::string> columns;
  columns.reserve(expected);
  // There is one piece more than there are tabs: "a\t\tb" gives "a", "", "b", and an empty line
  // gives one empty piece. Callers rely on this when they read columns[0] without a check.
  while (true) {
    const std::size_t tab = line.find('\t');
    columns.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return columns;
}

std::string fieldOrEmpty(const std::vector<std::string>& columns, std::size_t index) {
  if (index >= columns.size()) return "";
  return std::string(base::TrimSpace(columns[index]));
}

std::optional<KeyValue> splitKV(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return KeyValue{std::string(base::TrimSpace(line.substr(0, colon))),
                  std::string(base::TrimSpace(line.substr(colon + 1)))};
}

namespace {

struct Unit {
  std::string_view name;
  double factor;
};

constexpr Unit kUnits[] = {
    {"b", 1.0},
    {"bytes", 1.0},
    {"kb", 1024.0},
    {"kib", 1024.0},
    {"mb", 1048576.0},
    {"mib", 1048576.0},
    {"gb", 1073741824.0},
    {"gib", 1073741824.0},
    {"tb", 1099511627776.0},
    {"tib", 1099511627776.0},
};

double UnitFactor(std::string_view unit) {
  const std::string lower = base::ToLower(unit);
  for (const Unit& u : kUnits) {
    if (u.name == lower) return u.factor;
  }
  return 1.0;
}

// A whole decimal floating-point text, as a strict number parser reads it:
// an optional sign, digits with at most one point, an optional exponent, or
// one of the special words.
base::Result<double> ParseFloat(std::string_view text) {
  const std::string copy(text);
  const base::Error syntax("strconv.ParseFloat: parsing \"" + copy + "\": invalid syntax");
  if (copy.empty()) return base::Fail(syntax);
  // strtod also reads hexadecimal numbers and leading blanks, which a decimal
  // reader refuses.
  for (char c : copy) {
    if (c == ' ' || c == '\t' || c == 'x' || c == 'X') return base::Fail(syntax);
  }
  // strtod sets errno on failure but does not clear it on success, so an older ERANGE would be
  // taken for this number's.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return base::Fail(syntax);
  // ERANGE may also mean a value too close to zero; that one is accepted, and just an overflow to
  // infinity is refused.
  if (errno == ERANGE && std::isinf(value)) {
    return base::Fail("strconv.ParseFloat: parsing \"" + copy + "\": value out of range");
  }
  return value;
}

}  // namespace

base::Result<int64_t> parseSize(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Blank text has to return here, because fields[0] below needs at least one field.
  if (trimmed.empty() || trimmed == "0" || trimmed == "?") return int64_t{0};
  const std::vector<std::string_view> fields = base::Fields(trimmed);
  auto number = ParseFloat(fields[0]);
  if (!number) return base::Fail(number.error());
  const double factor = fields.size() > 1 ? UnitFactor(fields[1]) : 1.0;
  const double bytes = std::trunc(*number * factor);
  // Out-of-range values saturate rather than overflow the conversion.
  if (std::isnan(bytes)) return int64_t{0};
  // As a double this literal rounds up to 2^63, one more than INT64_MAX, so equality must saturate
  // as well.
  if (bytes >= 9223372036854775807.0) return INT64_MAX;
  if (bytes <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(bytes);
}

}  // namespace flatpak
