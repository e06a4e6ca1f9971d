/*
 * Runs a real Poller on its own thread against a fake clock and recording ports, then compares
 * counters, notifier calls and log lines. Start launches the poller and waits until it sleeps; the
 * fixture's Advance moves the fake time and waits for the next sleep, so what follows sees the
 * poller idle. Tests that must catch it in the middle of a check move `clock_` directly, because
 * the fixture's Advance would wait for a sleep that cannot come yet. The settings tests need none
 * of this and call ValidateSettings on plain values.
 */
#include "internal/adapter/poller/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "internal/adapter/poller/fake_clock_test_util.h"
#include "internal/adapter/poller/fake_ports_test_util.h"
#include "pkg/base/timefmt.h"

namespace poller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kInterval = 1h;

storeapi::DaemonSettings Settings(std::string interval, bool auto_update = false, std::string cron = "") {
  storeapi::DaemonSettings s = storeapi::DefaultDaemonSettings();
  s.Poller.Interval = std::move(interval);
  s.Updates.Auto = auto_update;
  s.Updates.Cron = std::move(cron);
  // Applying these settings also switches the OS check off, whatever the defaults hold; the
  // staging test relies on that and sets it again by hand.
  s.OS.Check = false;
  return s;
}

class PollerTest : public ::testing::Test {
 protected:
  // The per-user wiring without notifier: the store, a 1 h interval, the fake clock.
  PollerConfig Config() {
    PollerConfig cfg;
    // One object plays both roles, so the updates found and the busy flag belong to the same
    // daemon; WithNotifier adds a second pair for the remote one.
    cfg.check_updater = &store_;
    cfg.busy_checker = &store_;
    cfg.scope = "user";
    cfg.logger = &logger_;
    cfg.interval = kInterval;
    cfg.clock = &clock_;
    return cfg;
  }
  PollerConfig WithNotifier() {
    PollerConfig cfg = Config();
    cfg.notifier = &notifier_;
    cfg.remote_check_updater = &remote_;
    cfg.remote_busy_checker = &remote_;
    return cfg;
  }

  // A fatal assertion in a helper leaves only the helper, so after a failure here the body of the
  // test still runs on.
  void Start(PollerConfig cfg) {
    auto p = Poller::New(std::move(cfg));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    poller_ = std::move(*p);
    runner_ = std::jthread([this](std::stop_token stop) { poller_->Run(stop); });
    // Without this wait a test could move the clock before Run has read it, and the 30 seconds
    // would then count from the later time.
    ASSERT_TRUE(clock_.AwaitSleep());
  }
  // Moves time on and waits until the poller has done what fell due.
  void Advance(std::chrono::nanoseconds d) {
    clock_.Advance(d);
    // The fake clock forgets its sleepers when it moves, so the sleep that was just ended cannot
    // satisfy this wait; only a new one does.
    ASSERT_TRUE(clock_.AwaitSleep());
  }
  void FirstCheck() { Advance(kFirstCheckDelay); }
  void ApplySettings(const storeapi::DaemonSettings& s) {
    auto r = poller_->Apply(s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The posted reload keeps the sleeper from counting as idle until the poller has taken it, so
    // this does not return on the old sleep.
    ASSERT_TRUE(clock_.AwaitSleep());
  }

  // The log lines since the last call, without their time stamps.
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(log_mu_);
    return std::exchange(log_, {});
  }
  // How many of the lines since the last TakeLog hold `text`; keeps them.
  int Logged(const std::string& text) {
    std::lock_guard lock(log_mu_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  FakeStore store_;
  FakeRemote remote_;
  FakeOS os_;
  FakeNotifier notifier_;
  // Half a minute past the full minute, so the first check falls on 10:01:00 and the cron tests
  // can reckon in whole minutes.
  FakeClock clock_{*base::ParseRFC3339("2024-05-01T10:00:30Z")};
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Lines come from the poller's thread while the test reads them, hence the lock. The sink uses
  // `log_mu_` and `log_`, which are declared before it and so outlive it.
  base::Logger logger_{base::LogLevel::kDebug, [this](std::string_view line) {
                         std::lock_guard lock(log_mu_);
                         std::string text(line.substr(line.find("level=")));
                         text.pop_back();  // the line feed
                         log_.push_back(std::move(text));
                       }};
  std::unique_ptr<Poller> poller_;
  std::jthread runner_;  // last: stopped and joined before the rest goes
};

// --- timing ------------------------------------------------------------------------------

TEST_F(PollerTest, FirstCheckComesAfterThirtySecondsAndAppliesNothing) {
  store_.Set({Update("flatpak", "org.a", "2")});
  PollerConfig cfg = Config();
  cfg.auto_update = true;
  Start(cfg);
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"poller starting\" scope=user interval=1h0m0s "
                                     "auto_update=true cron=false remote_aggregation=false"));
  // The poke wakes the poller at 29 s; it finds the deadline still ahead and goes back to sleep
  // without a check.
  Advance(29s);
  EXPECT_EQ(store_.Refreshes(), 0);
  Advance(1s);
  EXPECT_EQ(store_.Refreshes(), 1);
  EXPECT_EQ(store_.Applies(), 0) << "the first check never applies updates";
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"poller found updates\" scope=user count=1"));

  // Later checks come one interval after the end of the first, and apply.
  Advance(kInterval - 1s);
  EXPECT_EQ(store_.Refreshes(), 1);
  Advance(1s);
  EXPECT_EQ(store_.Refreshes(), 2);
  EXPECT_EQ(store_.Applies(), 1);
  EXPECT_EQ(Logged("level=INFO msg=\"poller auto-update kicked off\" op=op-1"), 1);
}

TEST_F(PollerTest, ASettingsChangeBringsTheFirstCheckForwardAndRestartsTheInterval) {
  Start(Config());
  Advance(10s);
  ApplySettings(Settings("2h"));
  EXPECT_EQ(store_.Refreshes(), 1);
  EXPECT_EQ(Logged("poller reloading settings"), 0) << "the change only ended the first wait";
  Advance(20s);
  EXPECT_EQ(store_.Refreshes(), 1) << "the 30-second check is not repeated";
  // The early check ran at 10 s, so with the new interval the next is due at 2 h 10 s. The clock
  // stands at 30 s here, which leaves 2 h less 20 s.
  Advance(2h - 20s);
  EXPECT_EQ(store_.Refreshes(), 2);

  // A change later on re-arms: the next check is one new interval after it.
  Advance(1h);
  ApplySettings(Settings("3h"));
  EXPECT_EQ(Logged("level=INFO msg=\"poller reloading settings\" scope=user"), 1);
  // The clock goes from 3 h 10 s to 5 h 10 s. The old timer would have fired at 4 h 10 s, so no
  // check here shows that it was replaced; the new one is due at 6 h 10 s.
  Advance(2h);
  EXPECT_EQ(store_.Refreshes(), 2);
  Advance(1h);
  EXPECT_EQ(store_.Refreshes(), 3);
}

TEST_F(PollerTest, TwoSettingsChangesDuringACheckCauseOneReArm) {
  Start(Config());
  std::mutex gate;
  gate.lock();
  // Only the first refresh is held up; later ones must pass so that the poller can go back to
  // sleep. Just the poller's thread touches this, so it needs no lock.
  bool blocked_once = false;
  {
    std::lock_guard lock(store_.mu);
    store_.during_refresh = [&](std::stop_token) {
      if (std::exchange(blocked_once, true)) return;
      std::lock_guard wait(gate);  // held by the test until both changes are in
    };
  }
  // The fixture's Advance would wait for a sleep while the check is stuck on the gate, which this
  // thread holds.
  clock_.Advance(kFirstCheckDelay);
  while (store_.Refreshes() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(poller_->Apply(Settings("2h")).has_value());
  ASSERT_TRUE(poller_->Apply(Settings("4h")).has_value());
  gate.unlock();
  ASSERT_TRUE(clock_.AwaitSleep());
  // Both changes set the same flag, so one reload is left to take after the check. The timers then
  // follow the second change: 2 h later nothing is due, 4 h later the check comes.
  EXPECT_EQ(Logged("poller reloading settings"), 1);
  Advance(2h);
  EXPECT_EQ(store_.Refreshes(), 1) << "the last change counts";
  Advance(2h);
  EXPECT_EQ(store_.Refreshes(), 2);
}

TEST_F(PollerTest, TicksThatFallDueDuringALongCheckAreDeliveredOnce) {
  Start(Config());
  FirstCheck();
  int calls = 0;
  {
    std::lock_guard lock(store_.mu);
    // The first interval check takes three and a half intervals.
    store_.during_refresh = [&](std::stop_token) {
      // Runs on the poller's thread in the middle of Refresh, so time passes while the check is
      // under way. The long check is the first one this hook sees, since it was set after the
      // opening check.
      if (++calls == 1) clock_.Advance(3 * kInterval + kInterval / 2);
    };
  }
  Advance(kInterval);
  // Counting from the first check, the long one starts at 1 h and ends at 4.5 h. The ticks of 2, 3
  // and 4 h fall due meanwhile, and one check at 4.5 h stands for all three.
  EXPECT_EQ(store_.Refreshes(), 3) << "the first check, the long one and one late tick";
  // The next tick is on the old grid at 5 h, half an interval after the late one, and not a full
  // interval after it.
  Advance(kInterval / 2 - 1s);
  EXPECT_EQ(store_.Refreshes(), 3);
  Advance(1s);
  EXPECT_EQ(store_.Refreshes(), 4) << "the ticker keeps its rhythm";
}

TEST_F(PollerTest, ShutdownCancelsTheCheckInProgress) {
  Start(Config());
  std::atomic<bool> cancelled = false;
  {
    std::lock_guard lock(store_.mu);
    store_.during_refresh = [&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is never true, so only the stop token can end this wait. If the poller did
      // not hand its own token to the port, the join below would hang.
      cv.wait(l, stop, [] { return false; });
      cancelled = stop.stop_requested();
    };
  }
  clock_.Advance(kFirstCheckDelay);
  while (store_.Refreshes() == 0) std::this_thread::sleep_for(1ms);
  runner_.request_stop();
  // Joined before the result is read; this also keeps the hook from outliving the local flag it
  // refers to.
  runner_.join();
  EXPECT_TRUE(cancelled);
}

TEST_F(PollerTest, ANonPositiveIntervalWaitsForASettingsChange) {
  PollerConfig cfg = Config();
  cfg.interval = 0s;
  Start(cfg);
  EXPECT_THAT(TakeLog(), ElementsAre("level=INFO msg=\"poller disabled\" scope=user"));
  // With no interval the first wait has no deadline, so no amount of time ends it.
  Advance(48h);
  EXPECT_EQ(store_.Refreshes(), 0);
  ApplySettings(Settings("1h"));
  EXPECT_EQ(store_.Refreshes(), 0) << "the wake-up arms the timers without a check";
  // The timers were armed at the change, so this check comes a full interval after it, with no
  // 30-second check before it.
  Advance(1h);
  EXPECT_EQ(store_.Refreshes(), 1);
}

TEST_F(PollerTest, AnIntervalOfCenturiesNeverComes) {
  Start(Config());
  FirstCheck();
  // This is the largest count of nanoseconds in 64 signed bits. The clock already stands at 30 s,
  // so adding it would overflow, and the poller arms no tick at all. A wrapped sum would lie in
  // the past and be due at once.
  ApplySettings(Settings("2562047h47m16.854775807s"));  // the longest duration there is
  Advance(24h * 365 * 10);
  EXPECT_EQ(store_.Refreshes(), 1);
}

// --- cron ------------------------------------------------------------------------------------

TEST_F(PollerTest, WithCronUpdatesAreAppliedOnlyAtItsActivations) {
  store_.Set({Update("flatpak", "org.a", "2")});
  PollerConfig cfg = Config();
  cfg.auto_update = true;
  // The zone is part of the expression, so the activations do not depend on the time zone of the
  // machine that runs the test.
  cfg.cron = "TZ=UTC */5 * * * *";
  Start(cfg);
  EXPECT_EQ(Logged("cron=true"), 1);
  FirstCheck();  // now 10:01:00
  // Now 10:04:59, one second before the first activation after the opening check.
  Advance(3min + 59s);
  EXPECT_EQ(store_.Applies(), 0);
  Advance(1s);  // 10:05:00
  EXPECT_EQ(store_.Applies(), 1);
  EXPECT_EQ(Logged("level=INFO msg=\"poller cron fired\" scope=user"), 1);

  // An interval check with updates found applies nothing while cron is set;
  // the activations missed by a jump are not made up for.
  Advance(56min);  // 11:01:00: one tick, and one cron activation for the many that passed
  // Cron was due at 10:10 and the tick, armed at 10:01:00, at 11:01:00. The jump makes both due at
  // once: the activation applies, then the tick checks without applying, so each counter goes up
  // by one.
  EXPECT_EQ(store_.Refreshes(), 2);
  EXPECT_EQ(store_.Applies(), 2);

  // With automatic updates off the activations do nothing, not even a log line.
  ApplySettings(Settings("1h", false, "TZ=UTC */5 * * * *"));
  // Logged counts lines that stay in the log, so the earlier activations have to be cleared away
  // before looking for new ones.
  TakeLog();
  Advance(5min);
  EXPECT_EQ(store_.Applies(), 2);
  EXPECT_EQ(Logged("cron fired"), 0);
}

TEST_F(PollerTest, ACronScheduleWithoutActivationArmsNothing) {
  PollerConfig cfg = Config();
  cfg.auto_update = true;
  cfg.cron = "TZ=UTC 0 0 31 2 *";
  Start(cfg);
  FirstCheck();
  // Taken to measure how often the loop goes round. The jump below makes one tick due, which needs
  // a single new sleep; a cron timer that kept coming due would add many.
  const int sleeps = clock_.Sleeps();
  Advance(24h * 400);
  EXPECT_EQ(store_.Applies(), 0);
  EXPECT_LT(clock_.Sleeps() - sleeps, 5) << "no spinning";
}

TEST_F(PollerTest, CronActivationsGoOnWhenTheIntervalStopsParsing) {
  PollerConfig cfg = Config();
  cfg.auto_update = true;
  cfg.cron = "TZ=UTC 0 * * * *";
  Start(cfg);
  FirstCheck();  // 10:01:00
  // An interval that does not parse counts as 0, so this change takes the tick away while the
  // hourly schedule stays armed.
  ApplySettings(Settings("daily", true, "TZ=UTC 0 * * * *"));
  Advance(59min);  // 11:00:00
  EXPECT_EQ(store_.Refreshes(), 1) << "no interval checks";
  EXPECT_EQ(store_.Applies(), 1);
}

TEST_F(PollerTest, CronThatDoesNotParseIsRefusedAndChangesNothing) {
  PollerConfig cfg = Config();
  cfg.cron = "@daily";
  auto bad = Poller::New(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "parse cron \"@daily\": descriptor \"@daily\" not accepted");

  Start(Config());
  FirstCheck();
  // The interval and the automatic updates in the same change are valid, so the rest of the test
  // can show that the whole change was turned down, not only its schedule.
  auto r = poller_->Apply(Settings("10m", true, "61 * * * *"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "parse cron \"61 * * * *\": minute: value 61 out of range 0-59");
  ASSERT_TRUE(clock_.AwaitSleep());
  EXPECT_EQ(Logged("reloading"), 0) << "no wake-up";
  // The refused interval would have brought a check here. The old one is due 60 minutes after the
  // first check, which the next step completes with 50 more.
  Advance(10min);
  EXPECT_EQ(store_.Refreshes(), 1) << "the interval did not change either";
  Advance(50min);
  EXPECT_EQ(store_.Refreshes(), 2);
  EXPECT_EQ(store_.Applies(), 0);
}

TEST(PollerSettingsTest, ValidationRefusesOnlyACronThatDoesNotParse) {
  const auto none = Settings("1h");
  // Both schedules are empty and therefore equal, so validation returns before it parses anything.
  EXPECT_TRUE(ValidateSettings(none, Settings("daily")).has_value()) << "the interval is not examined";
  EXPECT_TRUE(ValidateSettings(none, Settings("1h", true, "CRON_TZ=UTC 0 4 * * sun")).has_value());
  auto r = ValidateSettings(none, Settings("1h", true, "0 4 * *"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "parse cron \"0 4 * *\": expected exactly 5 fields, found 4");
}

// A schedule that does not parse, already in force (a hand edit of the file),
// is checked only by a change that sets another one.
TEST(PollerSettingsTest, ValidationChecksOnlyAChangedCron) {
  const auto bad_in_force = Settings("1h", false, "0 4 * *");
  struct Case {
    const char* what;
    storeapi::DaemonSettings changed;
    bool accepted;
  };
  // Starts as a copy so that the broken schedule stays the same on both sides; only the licence
  // list differs.
  auto licence = bad_in_force;
  licence.Backend.Nix.AcceptLicense = {"foo"};
  // The first two cases keep the broken text and pass unparsed. Removing the schedule does change
  // it, and an empty expression is accepted as none. Only the last one brings in a new text that
  // fails.
  const Case cases[] = {
      {"a licence acceptance", licence, true},
      {"another interval and automatic updates", Settings("2h", true, "0 4 * *"), true},
      {"the schedule removed", Settings("1h"), true},
      {"a schedule that parses", Settings("1h", false, "0 4 * * *"), true},
      {"another schedule that does not parse", Settings("1h", false, "0 5 * *"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateSettings(bad_in_force, c.changed).has_value(), c.accepted) << c.what;
  }
}

// --- package notices ------------------------------------------------------------------------

TEST_F(PollerTest, NoticeDecisionsFollowTheUpdateSet) {
  Start(WithNotifier());
  // These two differ in nothing but the version, to separate a changed set from a set with a new
  // package in it.
  const auto a1 = Update("flatpak", "org.a", "1");
  const auto a2 = Update("flatpak", "org.a", "2");
  const auto b = Update("nix", "hello", "2.12");
  const auto sys = Update("flatpak", "org.sys", "3", "system");

  store_.Set({a1});
  FirstCheck();
  EXPECT_THAT(notifier_.Take(), ElementsAre("updates 1 replaces 0 -> 1"));

  struct Step {
    std::string what;
    std::vector<storeapi::UpdateInfo> local, remote;
    std::vector<std::string> calls;
    std::string log;
  };
  // Each step builds on the notice left by the one before. New versions and removals leave notice
  // 1 or 2 standing; an added package replaces it. Once the set is empty, notice 3 is closed and
  // forgotten, so the last step replaces 0, while the fake goes on counting and hands out 4.
  const std::vector<Step> steps = {
      {"same set", {a1}, {}, {}, "level=DEBUG msg=\"poller: update set unchanged, skipping notification\" scope=user"},
      {"only a new version", {a2}, {}, {}, "msg=\"poller: only removals since last notify, skipping\""},
      {"a new package", {a2, b}, {}, {"updates 2 replaces 1 -> 2"}, ""},
      {"a removal", {b}, {}, {}, "msg=\"poller: only removals since last notify, skipping\""},
      {"a package of the system daemon", {b}, {sys}, {"updates 2 replaces 2 -> 3"}, "count=2"},
      {"all gone", {}, {}, {"close 3"}, "level=DEBUG msg=\"poller: no updates\" scope=user"},
      {"back again", {a1}, {}, {"updates 1 replaces 0 -> 4"}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    store_.Set(s.local);
    {
      std::lock_guard lock(remote_.mu);
      remote_.updates = s.remote;
    }
    // Cleared after the setup and before the check, so the count below covers the lines of this
    // step alone.
    TakeLog();
    Advance(kInterval);
    EXPECT_EQ(notifier_.Take(), s.calls);
    // An empty text means that the step makes no claim about the log.
    if (!s.log.empty()) {
      EXPECT_EQ(Logged(s.log), 1);
    }
  }
}

TEST_F(PollerTest, ABusyDaemonOrAutomaticUpdatesSuppressTheNotice) {
  Start(WithNotifier());
  store_.Set({Update("flatpak", "org.a", "1")});
  {
    std::lock_guard lock(store_.mu);
    store_.busy = true;
  }
  FirstCheck();
  EXPECT_THAT(notifier_.Take(), IsEmpty());
  EXPECT_EQ(Logged("msg=\"poller: update in progress, suppressing notification\" scope=user"), 1);

  // An update of the system daemon suppresses the notice too, but does not
  // hold back this daemon's own automatic application.
  {
    std::lock_guard lock(store_.mu);
    store_.busy = false;
  }
  {
    std::lock_guard lock(remote_.mu);
    remote_.busy = true;
  }
  Advance(kInterval);
  EXPECT_THAT(notifier_.Take(), IsEmpty());
  // The change re-arms the timers from now, so the next check is a full interval away and the log
  // can be cleared in between.
  ApplySettings(Settings("1h", true));
  TakeLog();
  Advance(kInterval);
  EXPECT_THAT(notifier_.Take(), IsEmpty());
  EXPECT_EQ(Logged("msg=\"poller: auto-update on, applying without notifying\" scope=user"), 1);
  // The remote is still busy at this point; only the local busy flag keeps updates from being
  // applied.
  EXPECT_EQ(store_.Applies(), 1);

  // Its own running update holds the application back.
  {
    std::lock_guard lock(store_.mu);
    store_.busy = true;
  }
  Advance(kInterval);
  // Still the one from the previous check.
  EXPECT_EQ(store_.Applies(), 1);
  EXPECT_EQ(Logged("msg=\"poller: auto-update already running, skipping tick\" scope=user"), 1);
}

TEST_F(PollerTest, AFailedNoticeIsTriedAgainAtTheNextCheck) {
  Start(WithNotifier());
  store_.Set({Update("flatpak", "org.a", "1")});
  notifier_.FailNext("notify: no service");
  FirstCheck();
  EXPECT_THAT(notifier_.Take(), ElementsAre("updates 1 replaces 0 -> failed"));
  EXPECT_EQ(Logged("level=WARN msg=\"poller notify failed\" error=\"notify: no service\""), 1);
  Advance(kInterval);
  // The update set is the same as at the failed attempt. Had the failure been remembered as shown,
  // this check would have skipped it as unchanged.
  EXPECT_THAT(notifier_.Take(), ElementsAre("updates 1 replaces 0 -> 1"));
}

// A port that throws (a library's exception no reader caught) ends neither
// the poller's thread nor its schedule.
TEST_F(PollerTest, AThrowingPortIsLoggedAndThePollerGoesOn) {
  // Set without the lock because the poller's thread does not run yet. Refresh calls the hook
  // after letting go of its mutex, so the throw leaves nothing locked.
  store_.during_refresh = [](std::stop_token) { throw std::out_of_range("number overflow"); };
  Start(Config());
  FirstCheck();
  EXPECT_EQ(Logged("level=ERROR msg=\"poller step failed\" scope=user step=check error=\"number overflow\""), 1);
  {
    std::lock_guard lock(store_.mu);
    // Refresh skips an empty hook, so the next check runs through.
    store_.during_refresh = nullptr;
  }
  Advance(kInterval);
  EXPECT_EQ(store_.Refreshes(), 2) << "the next check comes on time";
  // The log has not been cleared, so this is still the line of the first check; a second failure
  // would make it two.
  EXPECT_EQ(Logged("poller step failed"), 1);
}

TEST_F(PollerTest, FailedStepsAreLoggedAndTheCheckGoesOn) {
  store_.refresh_error = base::Error("flatpak: offline");
  store_.check_error = base::Error("check: broken");
  store_.apply_error = base::Error("nothing to apply");
  remote_.updates = {Update("flatpak", "org.sys", "3", "system")};
  PollerConfig cfg = WithNotifier();
  cfg.auto_update = true;
  Start(cfg);
  FirstCheck();
  Advance(kInterval);
  // Two checks have run and the log was kept, hence two of each line up to the application. That
  // one appears once, because the first check never applies.
  EXPECT_EQ(Logged("level=WARN msg=\"poller refresh failed\" scope=user error=\"flatpak: offline\""), 2);
  EXPECT_EQ(Logged("level=WARN msg=\"poller local check failed\" error=\"check: broken\""), 2);
  // The local check failed, so the single update comes from the remote: a failure on one side does
  // not hide what the other found.
  EXPECT_EQ(Logged("msg=\"poller found updates\" scope=user count=1"), 2);
  EXPECT_EQ(Logged("level=WARN msg=\"poller auto-update failed\" error=\"nothing to apply\""), 1);

  {
    std::lock_guard lock(remote_.mu);
    remote_.check_error = base::Error("check updates: no such name");
  }
  Advance(kInterval);
  // A failing remote is logged at debug level, while the local failure above is a warning.
  EXPECT_EQ(Logged("level=DEBUG msg=\"poller remote check failed\" error=\"check updates: no such name\""), 1);
}

// --- operating system ---------------------------------------------------------------------

storeapi::OSStatus Available(std::string version) {
  storeapi::OSStatus s;
  s.UpdateAvailable = true;
  s.AvailableVersion = std::move(version);
  return s;
}

// A staged update still counts as available; what sets it apart is the deployment that is present
// as well.
storeapi::OSStatus Staged(std::string version, std::string digest) {
  storeapi::OSStatus s = Available(version);
  // The optional has to hold a value before its fields can be set.
  s.Staged = storeapi::OSDeployment{};
  s.Staged->Version = version;
  s.Staged->Digest = std::move(digest);
  return s;
}

TEST_F(PollerTest, TheSystemDaemonsOSStatusBecomesANotice) {
  PollerConfig cfg = WithNotifier();
  cfg.remote_os_statuser = &os_;
  Start(cfg);
  struct Step {
    std::string what;
    storeapi::OSStatus status;
    std::vector<std::string> calls;
  };
  // A new state replaces the notice before it, and a changed digest alone is enough for that. When
  // nothing is available any more, the notice is closed once and the step after it stays silent.
  const std::vector<Step> steps = {
      {"available", Available("42.1"), {"os replaces 0 -> 1"}},
      {"unchanged", Available("42.1"), {}},
      {"staged", Staged("42.1", "sha256:aa"), {"os replaces 1 -> 2"}},
      {"staged again under another digest", Staged("42.1", "sha256:bb"), {"os replaces 2 -> 3"}},
      {"booted", storeapi::OSStatus{}, {"close 3"}},
      {"nothing still", storeapi::OSStatus{}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    os_.Set(steps[i].status);
    // The first step runs into the opening check, which is due after 30 seconds; the later ones
    // follow the interval.
    Advance(i == 0 ? std::chrono::nanoseconds(kFirstCheckDelay) : std::chrono::nanoseconds(kInterval));
    EXPECT_EQ(notifier_.Take(), steps[i].calls);
  }
  // The log is kept through all steps, so this covers the whole table: only the repeated available
  // state takes this path, not the repeated empty one.
  EXPECT_EQ(Logged("msg=\"poller: os state unchanged, skipping notification\""), 1);

  os_.error = base::Error("os Status: no such name");
  // A new version that would have led to a notice, so the silence below shows that the failed
  // answer was not used.
  os_.Set(Available("43"));
  Advance(kInterval);
  EXPECT_THAT(notifier_.Take(), IsEmpty());
  EXPECT_EQ(Logged("level=DEBUG msg=\"poller remote os status failed\" error=\"os Status: no such name\""), 1);
}

TEST_F(PollerTest, FailedOSNoticesAndClosesAreLoggedAndTheMemoryFollowsThem) {
  PollerConfig cfg = WithNotifier();
  cfg.remote_os_statuser = &os_;
  Start(cfg);
  struct Step {
    std::string what;
    std::vector<storeapi::UpdateInfo> updates;
    storeapi::OSStatus status;
    std::string fail;  // the next notifier call fails with this text
    std::vector<std::string> calls;
    std::string log;
  };
  // A failed notice is not remembered, so the second step tries again with 0. A failed close is
  // different: the id is dropped anyway, so the last step calls nothing. Both kinds of notice draw
  // their ids from the same fake, which is why the package notice is 2.
  const std::vector<Step> steps = {
      {"os notice fails", {}, Available("42.1"), "notify os: no service", {"os replaces 0 -> failed"},
       "level=WARN msg=\"poller os notify failed\" error=\"notify os: no service\""},
      {"so it is tried again", {}, Available("42.1"), "", {"os replaces 0 -> 1"}, ""},
      {"a package notice beside it", {Update("flatpak", "org.a", "1")}, Available("42.1"), "",
       {"updates 1 replaces 0 -> 2"}, ""},
      {"closing the package notice fails", {}, Available("42.1"), "close notification: gone", {"close 2"},
       "level=DEBUG msg=\"poller close notification failed\" error=\"close notification: gone\""},
      {"closing the os notice fails", {}, storeapi::OSStatus{}, "close notification: gone", {"close 1"},
       "level=DEBUG msg=\"poller close os notification failed\" error=\"close notification: gone\""},
      {"both are forgotten all the same", {}, storeapi::OSStatus{}, "", {}, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.what);
    store_.Set(s.updates);
    os_.Set(s.status);
    // The fake fails whichever call comes first. Each step with a failure text leads to exactly
    // one notifier call, so the failure hits the one listed.
    if (!s.fail.empty()) notifier_.FailNext(s.fail);
    TakeLog();
    Advance(i == 0 ? std::chrono::nanoseconds(kFirstCheckDelay) : std::chrono::nanoseconds(kInterval));
    EXPECT_EQ(notifier_.Take(), s.calls);
    if (!s.log.empty()) {
      EXPECT_EQ(Logged(s.log), 1);
    }
  }
}

TEST_F(PollerTest, WithoutNotifierTheOSStatusIsNotAsked) {
  PollerConfig cfg = Config();
  // The status source is wired up, so the missing notifier is the only thing that keeps the poller
  // from asking it.
  cfg.remote_os_statuser = &os_;
  Start(cfg);
  FirstCheck();
  EXPECT_EQ(os_.statuses, 0);
}

TEST_F(PollerTest, TheSystemDaemonStagesAnAvailableOSUpdate) {
  PollerConfig cfg = Config();
  cfg.scope = "system";
  // The same fake is plugged in as the upgrader here, not as the remote status source, so the
  // poller checks and stages by itself.
  cfg.os_upgrader = &os_;
  cfg.os_check = true;
  cfg.os_auto = true;
  os_.Set(Available("42.1"));
  Start(cfg);
  FirstCheck();
  // Staging happens at the first check already, unlike the application of package updates.
  EXPECT_EQ(os_.upgrades, 1);
  EXPECT_EQ(Logged("level=INFO msg=\"poller found os update\" version=42.1 auto=true"), 1);
  EXPECT_EQ(Logged("level=INFO msg=\"poller staging os update\" op=os-op"), 1);

  os_.Set(Staged("42.1", "sha256:aa"));
  Advance(kInterval);
  EXPECT_EQ(os_.upgrades, 1);
  EXPECT_EQ(Logged("level=DEBUG msg=\"poller: os update already staged\""), 1);

  os_.Set(storeapi::OSStatus{});
  Advance(kInterval);
  EXPECT_EQ(Logged("level=DEBUG msg=\"poller: os up to date\""), 1);

  os_.error = base::Error("bootc: not booted");
  Advance(kInterval);
  EXPECT_EQ(Logged("level=WARN msg=\"poller os check failed\" error=\"bootc: not booted\""), 1);

  // Checks off: the step does nothing; staging off: found, not staged.
  storeapi::DaemonSettings s = Settings("1h");
  // Settings() has the OS check off, so from here on the upgrader is not asked although it is
  // still configured.
  ApplySettings(s);
  const int checks = os_.checks;
  Advance(kInterval);
  EXPECT_EQ(os_.checks, checks);
  // Only the check comes back on. The automatic part keeps its default, which the log line below
  // shows to be off.
  s.OS.Check = true;
  os_.error.reset();
  os_.Set(Available("43"));
  ApplySettings(s);
  Advance(kInterval);
  EXPECT_EQ(Logged("msg=\"poller found os update\" version=43 auto=false"), 1);
  EXPECT_EQ(os_.upgrades, 1);
}

TEST_F(PollerTest, AFailedStagingIsLoggedAndTriedAtTheNextCheck) {
  PollerConfig cfg = Config();
  cfg.scope = "system";
  cfg.os_upgrader = &os_;
  cfg.os_check = true;
  cfg.os_auto = true;
  os_.Set(Available("42.1"));
  // Only Upgrade fails; CheckUpgrade still reports the update, so the poller gets as far as trying
  // to stage it.
  os_.upgrade_error = base::Error("an os operation is already in progress");
  Start(cfg);
  FirstCheck();
  EXPECT_EQ(Logged("level=WARN msg=\"poller os auto-stage failed\" error=\"an os operation is already in progress\""),
            1);
  EXPECT_EQ(Logged("staging os update"), 0);
  os_.upgrade_error.reset();
  Advance(kInterval);
  // The fake counts the failed attempt as well, so this is one failure and one success.
  EXPECT_EQ(os_.upgrades, 2);
  EXPECT_EQ(Logged("level=INFO msg=\"poller staging os update\" op=os-op"), 1);
}

}  // namespace
}  // namespace poller
