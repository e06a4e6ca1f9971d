// Poller: the periodic worker of both daemons.
//
// On each tick of its interval it refreshes the package metadata, collects the
// available updates (the system daemon's too, when a remote is configured),
// shows, replaces or withdraws a desktop notice about them, applies all
// updates when automatic updates are on and no cron schedule is set, and looks
// after operating-system updates (staging them in the system daemon, a notice
// about them in the per-user daemon). With automatic updates on and a cron
// schedule set, updates are applied at the schedule's activations instead.
//
// The first check comes 30 seconds after Run starts (or at the first settings
// change, if that is sooner) and never applies updates. Settings changes
// (Apply) re-arm the timers. Every port call gets Run's stop token, so work the
// poller started is cancelled at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/poller/clock.h"
#include "internal/adapter/poller/ports.h"
#include "internal/platform/cron.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace poller {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};

// An update's identity across checks: backend|scope|package id.
std::string UpdateKey(const storeapi::UpdateInfo& u);
// The SHA-256 of the sorted lines backend|scope|package id|new version, each
// followed by a zero byte, as 64 lower-case hex digits; empty for no updates.
std::string UpdatesSignature(const std::vector<storeapi::UpdateInfo>& updates);

// Refuses a change that sets a cron expression that does not parse, with the
// error Apply would give; for the store's settings check, so that such a value
// is never saved. A change that leaves the expression as it was passes even
// when the one in force does not parse (a hand edit of the file), so that it
// blocks no other change.
base::Result<void> ValidateSettings(const storeapi::DaemonSettings& current, const storeapi::DaemonSettings& changed);

class Poller {
 public:
  // Fails with `parse cron "<expr>": <why>` when a cron expression is set and
  // does not parse. The interval is not examined here.
  static base::Result<std::unique_ptr<Poller>> New(PollerConfig cfg);

  // Takes changed settings while running; on a cron expression that does not
  // parse, changes nothing and fails as New. An interval that does not parse
  // counts as 0 (no interval checks).
  base::Result<void> Apply(const storeapi::DaemonSettings& settings);

  // The loop; returns once `stop` is signalled.
  void Run(std::stop_token stop);

 private:
  struct Live {
    std::chrono::nanoseconds interval{0};
    bool auto_update = false;
    std::optional<platform::CronSchedule> schedule;
  };
  struct OSFlags {
    bool check = false;
    bool auto_stage = false;
  };
  struct Timers {
    std::chrono::nanoseconds period{0};  // of the ticker
    std::optional<TimePoint> next_tick;
    std::optional<TimePoint> cron_due;
  };

  explicit Poller(PollerConfig cfg, std::optional<platform::CronSchedule> schedule);

  Live Snapshot();
  OSFlags OSSnapshot();
  // Waits until `deadline` (none: none), a settings change or `stop`.
  // True when woken by a settings change (taken).
  bool WaitForFirst(std::stop_token stop, std::optional<TimePoint> deadline);
  Timers Arm();
  std::optional<TimePoint> NextCronActivation(const Live& live);

  void Tick(std::stop_token stop, bool from_ticker);
  bool TickPackages(std::stop_token stop, bool auto_update);
  std::vector<storeapi::UpdateInfo> Collect(std::stop_token stop);
  bool ApplyBusy(std::stop_token stop);
  void ApplyUpdates(std::stop_token stop);
  void ApplyCron(std::stop_token stop);
  // Runs one step of the loop; an exception from it (a library's, out of a
  // port) is logged and the loop goes on, so the poller outlives any input.
  void Guarded(std::string_view step, const std::function<void()>& run);
  void TickOS(std::stop_token stop);
  void NotifyOS(std::stop_token stop, const storeapi::OSStatus& status);

  // Fixed at construction.
  const PollerConfig cfg_;
  const base::Logger& log_;
  Clock& clock_;

  std::mutex mu_;  // guards the live settings below
  Live live_;
  OSFlags os_;

  Wakeup wake_;

  // The notice memory, touched by Run's thread only.
  std::string last_sig_;
  NotificationID last_notify_id_ = 0;
  std::optional<std::set<std::string>> last_keys_;
  std::string last_os_sig_;
  NotificationID last_os_notify_id_ = 0;
};

}  // namespace poller
