#include "internal/platform/cron.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <absl/time/civil_time.h>

#include "pkg/base/quote.h"

namespace platform {

namespace {

// How far ahead Next looks before it gives up: covers any leap day.
constexpr int kSearchYears = 10;
// The widest daylight-saving shift in the time-zone database is two hours;
// civil readings this far apart may still be close in absolute time.
constexpr int kShiftMinutes = 3 * 60;

struct FieldSpec {
  const char* name;
  int min;
  int max;
  const char* const* names;  // three-letter names for min, min+1, ...; may be null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr std::array<FieldSpec, 5> kFields = {{
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},
    {"month", 1, 12, kMonthNames},
    {"day of week", 0, 6, kWeekdayNames},
}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

base::Error FieldError(const FieldSpec& spec, const std::string& what) {
  return base::Error(std::string(spec.name) + ": " + what);
}

// A number or, where the field has them, a three-letter name.
base::Result<int> ParseValue(const FieldSpec& spec, std::string_view word) {
  if (!word.empty() && word.size() <= 3 && spec.names != nullptr) {
    std::string lower;
    for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i <= spec.max - spec.min; ++i) {
      if (lower == spec.names[i]) return spec.min + i;
    }
  }
  if (word.empty() || word.size() > 4) return base::Fail(FieldError(spec, "bad value " + base::Quote(word)));
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return base::Fail(FieldError(spec, "bad value " + base::Quote(word)));
    value = value * 10 + (c - '0');
  }
  if (value < spec.min || value > spec.max) {
    return base::Fail(FieldError(spec, "value " + std::string(word) + " out of range " + std::to_string(spec.min) +
                                           "-" + std::to_string(spec.max)));
  }
  return value;
}

// One list element: "*", "?", "a", "a-b", each with an optional "/step".
base::Result<void> ParseElement(const FieldSpec& spec, std::string_view element, std::uint64_t& bits, bool& any) {
  const std::vector<std::string_view> slash = Split(element, '/');
  if (slash.size() > 2) return base::Fail(FieldError(spec, "too many slashes in " + base::Quote(element)));
  int step = 1;
  if (slash.size() == 2) {
    auto s = ParseValue(FieldSpec{spec.name, 1, 59, nullptr}, slash[1]);
    if (!s) return base::Fail(FieldError(spec, "bad step in " + base::Quote(element)));
    step = *s;
  }
  const std::string_view range = slash[0];
  int first = spec.min;
  int last = spec.max;
  if (range == "*" || range == "?") {
    if (step == 1) any = true;
  } else {
    const std::vector<std::string_view> dash = Split(range, '-');
    if (dash.size() > 2) return base::Fail(FieldError(spec, "too many hyphens in " + base::Quote(element)));
    auto a = ParseValue(spec, dash[0]);
    if (!a) return base::Fail(a.error());
    first = *a;
    if (dash.size() == 2) {
      auto b = ParseValue(spec, dash[1]);
      if (!b) return base::Fail(b.error());
      last = *b;
    } else if (slash.size() == 1) {
      last = first;  // a single value; with a step it runs to the field's end
    }
    if (first > last) return base::Fail(FieldError(spec, "range " + base::Quote(element) + " runs backwards"));
  }
  for (int v = first; v <= last; v += step) bits |= std::uint64_t{1} << v;
  return base::Ok();
}

base::Result<void> ParseField(const FieldSpec& spec, std::string_view text, std::uint64_t& bits, bool& any) {
  for (std::string_view element : Split(text, ',')) {
    if (element.empty()) return base::Fail(FieldError(spec, "empty list element in " + base::Quote(text)));
    if (auto r = ParseElement(spec, element, bits, any); !r) return r;
  }
  return base::Ok();
}

// The directory the time-zone library reads zones from.
std::string ZoneInfoDir() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

// Whether `name` is a zone of the database in the database's own spelling:
// sane in length and characters (no ".", so no "." or ".." element either),
// elements that are not empty, directories that are not links, and a file at
// the end. The library keeps every name it is asked for, an unknown one too,
// for the life of the process, so only a name that passes this reaches it,
// and no zone has a second spelling ("Europe//Berlin", or "posix/posix/UTC"
// through a linked directory) that would be kept again.
bool PlausibleZone(std::string_view name) {
  constexpr std::size_t kMaxZoneName = 255;
  if (name.empty() || name.size() > kMaxZoneName) return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                         c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  if (name == "UTC") return true;  // known to the library without a file
  std::string path = ZoneInfoDir();
  std::error_code ec;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view element = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty()) return false;
    path += '/';
    path += element;
    if (slash == std::string_view::npos) return std::filesystem::is_regular_file(path, ec);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return false;
    start = slash + 1;
  }
}

base::Result<absl::TimeZone> LoadZone(std::string_view name) {
  absl::TimeZone zone;
  if (!PlausibleZone(name) || !absl::LoadTimeZone(std::string(name), &zone)) {
    return base::Fail("unknown time zone " + base::Quote(name));
  }
  return zone;
}

bool Has(std::uint64_t bits, int v) { return (bits >> v) & 1; }

int WeekdayNumber(absl::CivilDay day) {
  switch (absl::GetWeekday(day)) {
    case absl::Weekday::sunday: return 0;
    case absl::Weekday::monday: return 1;
    case absl::Weekday::tuesday: return 2;
    case absl::Weekday::wednesday: return 3;
    case absl::Weekday::thursday: return 4;
    case absl::Weekday::friday: return 5;
    case absl::Weekday::saturday: return 6;
  }
  return 0;
}

}  // namespace

base::Result<CronSchedule> CronSchedule::Parse(std::string_view text) {
  std::vector<std::string_view> words = SplitBlanks(text);
  if (words.empty()) return base::Fail("empty cron expression");
  if (words[0].front() == '@') return base::Fail("descriptor " + base::Quote(words[0]) + " not accepted");

  CronSchedule s;
  s.zone_ = absl::LocalTimeZone();
  for (std::string_view prefix : {"TZ=", "CRON_TZ="}) {
    if (words[0].starts_with(prefix)) {
      auto zone = LoadZone(words[0].substr(prefix.size()));
      if (!zone) return base::Fail(zone.error());
      s.zone_ = *zone;
      words.erase(words.begin());
      break;
    }
  }
  if (words.size() != kFields.size()) {
    return base::Fail("expected exactly 5 fields, found " + std::to_string(words.size()));
  }
  Field* fields[] = {&s.minute_, &s.hour_, &s.day_of_month_, &s.month_, &s.day_of_week_};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (auto r = ParseField(kFields[i], words[i], fields[i]->bits, fields[i]->any); !r) return base::Fail(r.error());
  }
  return s;
}

bool CronSchedule::DayMatches(absl::CivilDay day) const {
  const bool dom = Has(day_of_month_.bits, day.day());
  const bool dow = Has(day_of_week_.bits, WeekdayNumber(day));
  if (!day_of_month_.any && !day_of_week_.any) return dom || dow;
  return dom && dow;
}

std::optional<absl::CivilMinute> CronSchedule::NextCivilMatch(absl::CivilMinute from,
                                                                absl::CivilMinute limit) const {
  absl::CivilMinute c = from;
  while (c <= limit) {
    if (!Has(month_.bits, c.month())) {
      c = absl::CivilMinute(absl::CivilMonth(c) + 1);
    } else if (!DayMatches(absl::CivilDay(c))) {
      c = absl::CivilMinute(absl::CivilDay(c) + 1);
    } else if (!Has(hour_.bits, c.hour())) {
      c = absl::CivilMinute(absl::CivilHour(c) + 1);
    } else if (!Has(minute_.bits, c.minute())) {
      c += 1;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<absl::Time> CronSchedule::Next(absl::Time after) const {
  // Civil readings and absolute times run in different orders around a
  // daylight-saving change, so look at every match from a little before the
  // reading of `after` until a little past the first one that comes later,
  // and keep the earliest absolute time.
  const absl::CivilMinute now_civil = absl::CivilMinute(absl::ToCivilSecond(after, zone_));
  const absl::CivilMinute start = now_civil - kShiftMinutes;
  const absl::CivilMinute limit = absl::CivilMinute(absl::CivilYear(now_civil) + kSearchYears);
  std::optional<absl::Time> best;
  std::optional<absl::CivilMinute> window_end;
  for (auto c = NextCivilMatch(start, limit); c; c = NextCivilMatch(*c + 1, window_end ? *window_end : limit)) {
    const absl::TimeZone::TimeInfo info = zone_.At(absl::CivilSecond(*c));
    std::vector<absl::Time> readings;
    if (info.kind == absl::TimeZone::TimeInfo::UNIQUE) readings = {info.pre};
    if (info.kind == absl::TimeZone::TimeInfo::REPEATED) readings = {info.pre, info.post};
    for (absl::Time t : readings) {
      if (t <= after || (best && *best <= t)) continue;
      best = t;
      if (!window_end) window_end = *c + kShiftMinutes;
    }
  }
  return best;
}

}  // namespace platform
