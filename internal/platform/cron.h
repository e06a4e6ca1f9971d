// Five-field cron schedules: minute, hour, day of month, month, day of week.
//
//   auto s = platform::CronSchedule::Parse("CRON_TZ=Europe/Berlin 30 3 * * mon-fri");
//   std::optional<absl::Time> next = s->Next(absl::Now());
//
// Each field takes "*" or "?" (any value), single values, ranges ("1-5"),
// steps ("*/15", "0-30/10", "5/20" meaning 5 to the field's end) and
// comma-separated lists of these. Months and weekdays also take three-letter
// English names in any case; weekdays run from 0 (Sunday) to 6.
//
// A day matches when both day fields match; when both are restricted (neither
// is "*" or "?" without a step above 1) it matches when either of them does.
//
// A leading "TZ=<zone>" or "CRON_TZ=<zone>" reads the fields in that time zone
// (from the time-zone database); without it they are read in local time.
// Descriptors such as "@daily" are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <absl/time/time.h>

#include "pkg/base/error.h"

namespace platform {

class CronSchedule {
 public:
  // The schedule, or an error that says what is wrong with the text.
  static base::Result<CronSchedule> Parse(std::string_view text);

  // The first whole minute strictly after `after` whose reading in the
  // schedule's zone matches; nothing when no such minute comes within the next
  // ten years (as for the 31st of February). A local time that a daylight-saving
  // change skips does not exist and never matches; one that it repeats matches
  // both times.
  std::optional<absl::Time> Next(absl::Time after) const;

 private:
  struct Field {
    std::uint64_t bits = 0;   // bit n set: value n matches
    bool any = false;         // "*" or "?" without a step above 1
  };

  CronSchedule() = default;
  bool DayMatches(absl::CivilDay day) const;
  // The first matching civil minute at or after `from`, up to `limit`.
  std::optional<absl::CivilMinute> NextCivilMatch(absl::CivilMinute from, absl::CivilMinute limit) const;

  absl::TimeZone zone_;
  Field minute_, hour_, day_of_month_, month_, day_of_week_;
};

}  // namespace platform
