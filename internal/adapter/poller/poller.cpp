// Construction, settings changes and the loop with its timers.
#include "internal/adapter/poller/poller.h"

#include <algorithm>
#include <exception>

#include "internal/platform/duration.h"
#include "pkg/base/catching.h"
#include "pkg/base/quote.h"

namespace poller {

namespace {

const base::Logger& DefaultLogger() {
  static const base::Logger logger;
  return logger;
}

base::Result<std::optional<platform::CronSchedule>> ParseCron(const std::string& expr) {
  if (expr.empty()) return std::optional<platform::CronSchedule>();
  auto schedule = platform::CronSchedule::Parse(expr);
  if (!schedule) return base::Fail(base::Wrap("parse cron " + base::Quote(expr), schedule.error()));
  return std::optional<platform::CronSchedule>(std::move(*schedule));
}

// `t` + `d`, or nothing when that lies beyond what the clock can count (an
// interval of centuries never comes).
std::optional<TimePoint> After(TimePoint t, std::chrono::nanoseconds d) {
  // Compared by subtraction, since `t + d` would already overflow in the case being looked for.
  if (d > TimePoint::max() - t) return std::nullopt;
  return t + d;
}

// Nothing stands for never, so it loses to a real time; comparing the optionals themselves would
// rank it first.
std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

base::Result<void> ValidateSettings(const storeapi::DaemonSettings& current, const storeapi::DaemonSettings& changed) {
  if (changed.Updates.Cron == current.Updates.Cron) return base::Ok();
  auto schedule = ParseCron(changed.Updates.Cron);
  if (!schedule) return base::Fail(schedule.error());
  return base::Ok();
}

base::Result<std::unique_ptr<Poller>> Poller::New(PollerConfig cfg) {
  auto schedule = ParseCron(cfg.cron);
  if (!schedule) return base::Fail(schedule.error());
  return std::unique_ptr<Poller>(new Poller(std::move(cfg), std::move(*schedule)));
}

// The other initialisers read `cfg_`, because `cfg` has been moved from; this works because `cfg_`
// is declared before the members they set.
Poller::Poller(PollerConfig cfg, std::optional<platform::CronSchedule> schedule)
    : cfg_(std::move(cfg)),
      log_(cfg_.logger != nullptr ? *cfg_.logger : DefaultLogger()),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : RealClock()),
      live_{cfg_.interval, cfg_.auto_update, std::move(schedule)},
      os_{cfg_.os_check, cfg_.os_auto} {}

base::Result<void> Poller::Apply(const storeapi::DaemonSettings& settings) {
  // Parsed before anything is stored, so a bad expression leaves the old settings whole and wakes
  // nobody.
  auto schedule = ParseCron(settings.Updates.Cron);
  if (!schedule) return base::Fail(schedule.error());
  auto interval = platform::ParseDuration(settings.Poller.Interval);
  {
    std::lock_guard lock(mu_);
    live_ = Live{interval ? *interval : std::chrono::nanoseconds(0), settings.Updates.Auto, std::move(*schedule)};
    os_ = OSFlags{settings.OS.Check, settings.OS.Auto};
  }
  // Posted after the new values are in place, so the woken loop's Snapshot finds them.
  wake_.PostReload();
  return base::Ok();
}

Poller::Live Poller::Snapshot() {
  std::lock_guard lock(mu_);
  return live_;
}

Poller::OSFlags Poller::OSSnapshot() {
  std::lock_guard lock(mu_);
  return os_;
}

bool Poller::WaitForFirst(std::stop_token stop, std::optional<TimePoint> deadline) {
  for (;;) {
    if (stop.stop_requested()) return false;
    // Looked at before the deadline, so a change is taken even when both have come. The loop is
    // needed because a poke ends the sleep early: woken at 10 s of 30, it finds neither and sleeps
    // again.
    if (wake_.TakeReload()) return true;
    if (deadline && clock_.Now() >= *deadline) return false;
    clock_.SleepUntil(stop, deadline, wake_);
  }
}

std::optional<TimePoint> Poller::NextCronActivation(const Live& live) {
  if (!live.schedule) return std::nullopt;
  const absl::Time wall_now = clock_.WallNow();
  const std::optional<absl::Time> next = live.schedule->Next(wall_now);
  if (!next) {
    // Nothing to arm: a schedule such as the 31st of February never fires.
    log_.Debug("poller: cron schedule has no next activation", {{"scope", cfg_.scope}});
    return std::nullopt;
  }
  // Carries the wall-clock gap over to the steady clock: at 10:01:00 with the next activation at
  // 10:05:00, the timer is due four minutes from now.
  return After(clock_.Now(), absl::ToChronoNanoseconds(*next - wall_now));
}

Poller::Timers Poller::Arm() {
  const Live live = Snapshot();
  Timers timers;
  if (live.interval > std::chrono::nanoseconds(0)) {
    timers.period = live.interval;
    timers.next_tick = After(clock_.Now(), live.interval);
  }
  timers.cron_due = NextCronActivation(live);
  return timers;
}

void Poller::Run(std::stop_token stop) {
  const Live live = Snapshot();
  if (live.interval > std::chrono::nanoseconds(0)) {
    log_.Info("poller starting", {{"scope", cfg_.scope},
                                  {"interval", live.interval},
                                  {"auto_update", live.auto_update},
                                  {"cron", live.schedule.has_value()},
                                  {"remote_aggregation", cfg_.remote_check_updater != nullptr}});
    // The result does not matter: the deadline and a settings change both lead to the check. A
    // change that ended the wait is already taken here, so the loop does not re-arm for it again.
    WaitForFirst(stop, After(clock_.Now(), kFirstCheckDelay));
    if (stop.stop_requested()) return;
    Guarded("check", [&] { Tick(stop, false); });
  } else {
    log_.Info("poller disabled", {{"scope", cfg_.scope}});
    WaitForFirst(stop, std::nullopt);
    if (stop.stop_requested()) return;
  }

  Timers timers = Arm();
  while (!stop.stop_requested()) {
    const TimePoint now = clock_.Now();
    // Goes before the tick when both are due; the tick is then found on the next pass.
    if (timers.cron_due && now >= *timers.cron_due) {
      Guarded("cron", [&] { ApplyCron(stop); });
      // Reckoned from the time after the step, so activations missed meanwhile are skipped.
      timers.cron_due = NextCronActivation(Snapshot());
    } else if (timers.next_tick && now >= *timers.next_tick) {
      // Ticks that fall due while this check runs collapse into one, taken
      // right after it; the ones after that keep the ticker's rhythm.
      timers.next_tick = After(*timers.next_tick, timers.period * ((now - *timers.next_tick) / timers.period + 1));
      // The next tick is set before the check, so one that falls due during it is not lost. With a
      // 1 h period and a check lasting from 1 h to 4.5 h, next_tick is 2 h; the following pass
      // finds it late by 2.5 periods, cuts that to 2, adds 1 and gets 5 h.
      Guarded("check", [&] { Tick(stop, true); });
    } else if (wake_.TakeReload()) {
      log_.Info("poller reloading settings", {{"scope", cfg_.scope}});
      timers = Arm();
    } else {
      // A change posted since TakeReload is not missed: its flag is still set, so this sleep ends
      // at once and the next pass takes it.
      clock_.SleepUntil(stop, Earliest(timers.next_tick, timers.cron_due), wake_);
    }
  }
}

void Poller::Guarded(std::string_view step, const std::function<void()>& run) {
  base::RunCatching(run, [this, step](std::string_view what) {
    log_.Error("poller step failed", {{"scope", cfg_.scope}, {"step", step}, {"error", what}});
  });
}

}  // namespace poller
