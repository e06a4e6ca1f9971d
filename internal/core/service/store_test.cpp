/*
 * Exercises the store's routing, settings, background operations, listings over several backends
 * and shared refresh, using fakes that record their calls and give canned answers. Calls that
 * change packages mostly return an operation id while the work goes on in `Operations`; its
 * signals land in a recording emitter, so tests wait for the completion signal before they read a
 * fake's calls or the final state. Backends are registered by pointer and must be registered
 * before they can be chosen, but their answers may change between calls. Tests of concurrency hold
 * work back with futures or caller counts, so that overlap is certain and does not depend on
 * timing.
 */
#include "internal/core/service/store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>

#include "internal/core/port/errors.h"
#include "internal/core/service/fake_backends_test_util.h"
#include "internal/core/service/recording_emitter_test_util.h"
#include "pkg/base/call_context.h"
#include "testing/patience.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

storeapi::EffectivePriority PriorityWith(std::vector<std::string> default_order,
                                         std::map<std::string, std::vector<std::string>> apps = {}) {
  storeapi::EffectivePriority p;
  p.Default.Order = std::move(default_order);
  // The app map is optional and must be engaged before the loop dereferences it. Without any app
  // rules it stays present but empty.
  p.App.emplace();
  for (auto& [app, order] : apps) (*p.App)[app].Order = order;
  return p;
}

storeapi::InstalledPackage Installed(std::string id, std::string app_id = "") {
  storeapi::InstalledPackage p;
  p.ID = std::move(id);
  p.AppID = std::move(app_id);
  return p;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_("user", &ops_, &priority_, &settings_, nullptr, storeapi::DefaultDaemonSettings()) {
    // The order names brew and distrobox, which `RegisterAll` leaves unregistered, and omits
    // appimage, which it registers. Tests that want appimage name it as the source or load an
    // order of their own.
    priority_.loaded = PriorityWith({"flatpak", "nix", "brew", "distrobox"});
  }

  void RegisterAll() {
    store_.Register("flatpak", &flatpak_);
    store_.Register("nix", &nix_);
    store_.Register("appimage", &appimage_);
  }

  // Waits for the operation's completion signal and returns it.
  Signal Completion(const std::string& id) {
    // An expectation and not an assertion, because gtest's fatal assertions cannot be used in a
    // function that returns a value. When no completion is found, the failure is recorded and a
    // default signal goes back to the caller.
    EXPECT_TRUE(emitter_.WaitCompleted(id));
    for (const Signal& s : emitter_.Signals()) {
      if (s.kind == "completed" && s.id == id) return s;
    }
    return {};
  }

  std::vector<Signal> SignalsOf(const std::string& id) {
    std::vector<Signal> out;
    // One emitter serves all operations of a test, so signals of other operations are filtered out
    // here; the recorded order is kept.
    for (const Signal& s : emitter_.Signals()) {
      if (s.id == id) out.push_back(s);
    }
    return out;
  }

  RecordingEmitter emitter_;
  FakePriorityProvider priority_;
  FakeSettingsStore settings_;
  FakeFlatpak flatpak_;
  FakeNix nix_;
  FakeAppImage appimage_;
  Store store_;
  // Last, so it is destroyed first: its destructor waits for running work,
  // which still uses the store and the backends.
  Operations ops_{&emitter_, nullptr, 1h};
};

// --- routing -------------------------------------------------------------------

TEST_F(StoreTest, InstallRoutingErrorsRegisterNothing) {
  RegisterAll();
  FakeBackend unavailable_flatpak("flatpak", /*available=*/false);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    std::string backend;
    std::string want;
  };
  // The cases share one store and run in this order, each replacing the loaded priority. An app
  // rule replaces the default order instead of extending it: "x" has a rule for distrobox only, so
  // flatpak is not tried although it is registered and is the default.
  const std::vector<Case> cases = {
      {"unregistered explicit backend", [] {}, "x", "brew", "backend unavailable: brew"},
      {"app rule names only distrobox",
       [&] { priority_.loaded = PriorityWith({"flatpak"}, {{"x", {"distrobox"}}}); }, "x", "",
       "install: no available backend matches priority for \"x\" (order=[distrobox])"},
      {"no rule at all", [&] { priority_.loaded = PriorityWith({}); }, "x", "",
       "install requires --source: no matching priority rule for \"x\""},
      {"priority fails to load", [&] { priority_.loaded = base::Fail("parse /etc/p.toml: bad"); }, "x", "",
       "load priority: parse /etc/p.toml: bad"},
      {"only backend named is unavailable",
       [&] {
         // Both names are passed over for different reasons, flatpak as unavailable and wine as
         // unregistered, and the message lists the whole order. This case must stay last, since it
         // replaces the flatpak registration that earlier cases start from.
         priority_.loaded = PriorityWith({"flatpak", "wine"});
         store_.Register("flatpak", &unavailable_flatpak);
       },
       "x", "", "install: no available backend matches priority for \"x\" (order=[flatpak wine])"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto id = store_.Install({}, c.id, c.backend);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Text(), c.want) << c.name;
    // A routing error is found before anything is started, so a refused install leaves no
    // operation behind that would never complete.
    EXPECT_TRUE(store_.ListActiveOperations({}).empty()) << c.name;
  }
  // Checks the identity of the error besides its text, because callers tell an unavailable backend
  // apart with `Is`.
  EXPECT_TRUE(store_.Install({}, "x", "nope").error().Is(port::ErrBackendUnavailable));
}

TEST_F(StoreTest, InstallWithoutPriorityProvider) {
  // A store may be built without a priority provider or settings store. The calls that need one
  // then answer with an error that names what is missing.
  Store bare("user", &ops_, nullptr, nullptr, nullptr, storeapi::DefaultDaemonSettings());
  EXPECT_EQ(bare.Install({}, "x", "").error().Text(), "install requires --source: no priority provider configured");
  EXPECT_EQ(bare.GetPriority({}).error().Text(), "priority provider not configured");
  EXPECT_EQ(bare.SetPriority({}, {}).error().Text(), "priority provider not configured");
  EXPECT_EQ(bare.ResetPriority({}).error().Text(), "priority provider not configured");
  EXPECT_EQ(bare.SetDaemonSettings({}, {}).error().Text(), "settings store not configured");
}

TEST_F(StoreTest, InstallFollowsRulesAndSkipsMissingOrUnavailableBackends) {
  RegisterAll();
  FakeBackend unavailable_nix("nix", /*available=*/false);
  store_.Register("nix", &unavailable_nix);
  // An app rule with an empty order counts as absent; "distrobox" has no backend.
  priority_.loaded = PriorityWith({"distrobox", "nix", "appimage", "flatpak"}, {{"x", {}}});
  auto id = store_.Install({}, "x", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(Completion(*id).success, true);
  // The `Info` call is the store asking the candidate before it hands over the install. Flatpak
  // records not even that, which shows that the walk stops at the first usable backend.
  EXPECT_EQ(appimage_.Calls(), (std::vector<std::string>{"Info", "Install x op=" + *id}));
  EXPECT_TRUE(flatpak_.Calls().empty()) << "later names are not asked";
}

TEST_F(StoreTest, DisabledSourceIsStillChosenForInstall) {
  RegisterAll();
  auto cfg = storeapi::DefaultDaemonSettings();
  // Disabling a source does not take it out of routing: flatpak stands first in the default order
  // and still receives the install.
  cfg.Sources.Disabled = {"flatpak"};
  ASSERT_TRUE(store_.SetDaemonSettings({}, cfg));
  auto id = store_.Install({}, "org.example.App", "");
  ASSERT_TRUE(id);
  Completion(*id);
  EXPECT_EQ(ops_.Get(*id)->Backend, "flatpak");
}

TEST_F(StoreTest, RegisteringAgainReplaces) {
  FakeBackend first("flatpak"), second("flatpak");
  store_.Register("flatpak", &first);
  store_.Register("flatpak", &second);
  // A named source goes straight to that backend, so the only call recorded is the request for
  // details itself.
  ASSERT_TRUE(store_.GetDetails({}, "a", "flatpak"));
  EXPECT_TRUE(first.Calls().empty());
  EXPECT_EQ(second.Calls(), (std::vector<std::string>{"GetDetails a"}));
}

TEST_F(StoreTest, InstalledResolutionMatchesIdOrAppId) {
  RegisterAll();
  nix_.installed = NullableList<storeapi::InstalledPackage>{{Installed("nixpkgs#hello", "org.gnu.Hello")}};
  flatpak_.installed = base::Fail("flatpak list: exit status 1");  // passed over

  // With no source given, the store looks for the backend that has the package installed. The name
  // matches nix by app id, not by the id "nixpkgs#hello", and flatpak's failed listing is skipped
  // without failing the call.
  auto id = store_.Uninstall({}, "org.gnu.Hello", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(ops_.Get(*id)->Backend, "nix");
  EXPECT_EQ(ops_.Get(*id)->Type, "uninstall");

  auto missing = store_.Uninstall({}, "org.none", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "package not found: org.none");
  EXPECT_TRUE(missing.error().Is(port::ErrPackageNotFound));

  // Details of an id known to a catalogue but installed nowhere.
  auto details = store_.GetDetails({}, "org.none", "");
  ASSERT_FALSE(details);
  EXPECT_TRUE(details.error().Is(port::ErrPackageNotFound));
  // Naming the backend bypasses the search through installed packages, so details come back for
  // the same id that was just reported as not found.
  auto direct = store_.GetDetails({}, "org.none", "flatpak");
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->Backend, "flatpak");
  Completion(*id);
}

TEST_F(StoreTest, AddonsAndAppImageAbilities) {
  store_.Register("nix", &nix_);
  // Three cases give an absent list and no error: a backend without add-ons, an empty source, and
  // a source that is not registered.
  auto none = store_.ListAddons({}, "org.x", "nix");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "backend without add-ons gives an absent list";
  EXPECT_FALSE(store_.ListAddons({}, "org.x", "")->has_value());
  EXPECT_FALSE(store_.ListAddons({}, "org.x", "flatpak")->has_value());
  store_.Register("flatpak", &flatpak_);
  flatpak_.addons = NullableList<storeapi::AddonSummary>{std::vector<storeapi::AddonSummary>{}};
  auto empty = store_.ListAddons({}, "org.x", "flatpak");
  ASSERT_TRUE(empty->has_value()) << "the backend's present, empty list passes through";

  auto missing = store_.SetAppImageUpdateSource({}, "app", "{}");
  EXPECT_EQ(missing.error().Text(), "backend unavailable: appimage");
  EXPECT_TRUE(missing.error().Is(port::ErrBackendUnavailable));

  // This fake has the right name but none of the AppImage abilities. Being registered is thus not
  // enough, and the message differs from the one for a missing backend.
  FakeBackend plain("appimage");
  store_.Register("appimage", &plain);
  EXPECT_EQ(store_.SetAppImageUpdateSource({}, "a", "{}").error().Text(),
            "appimage backend does not support update source overrides");
  EXPECT_EQ(store_.ClearAppImageUpdateSource({}, "a").error().Text(),
            "appimage backend does not support update source overrides");
  EXPECT_EQ(store_.ListAppImageVersions({}, "a").error().Text(), "appimage backend does not support versions");
  EXPECT_EQ(store_.RollbackAppImage({}, "a", "1").error().Text(), "appimage backend does not support rollback");

  store_.Register("appimage", &appimage_);
  EXPECT_TRUE(store_.RollbackAppImage({}, "Foo", "1.2"));
  EXPECT_TRUE(store_.SetAppImageUpdateSource({}, "Foo", R"({"type":"github"})"));
  // The calls can be read at once, without waiting for a completion signal, because these requests
  // run to their end inside the call.
  EXPECT_EQ(appimage_.Calls(), (std::vector<std::string>{"Rollback Foo 1.2", R"(SetUpdateSource Foo {"type":"github"})"}));
  EXPECT_TRUE(ops_.ListActive().empty()) << "rollback registers no operation";
}

// --- settings ------------------------------------------------------------------

TEST_F(StoreTest, SettingsChangeSavesReplacesAndHandsOver) {
  FakeBrew brew;
  RegisterAll();
  store_.Register("brew", &brew);
  std::vector<storeapi::DaemonSettings> applied;
  // The applier receives the whole settings once for each change that was saved, so the size of
  // `applied` counts the successful changes.
  store_.SetSettingsApplier([&](const storeapi::DaemonSettings& s) { applied.push_back(s); });

  auto cfg = storeapi::DefaultDaemonSettings();
  cfg.Backend.Nix.AllowUnfree = true;
  cfg.Backend.Brew.NoAnalytics = false;
  ASSERT_TRUE(store_.SetDaemonSettings({}, cfg));
  EXPECT_EQ(store_.GetDaemonSettings({}), cfg);
  ASSERT_EQ(settings_.saves.size(), 1u);
  EXPECT_EQ(settings_.saves[0].first, "user");
  ASSERT_EQ(nix_.policies.size(), 1u);
  EXPECT_TRUE(nix_.policies[0].AllowUnfree);
  ASSERT_TRUE(brew.last_policy);
  EXPECT_FALSE(brew.last_policy->NoAnalytics);
  ASSERT_EQ(applied.size(), 1u);

  // From here every save fails. The change must then leave no trace: the settings in force, the
  // policies given to backends and the applier all stay as the first change left them.
  settings_.fail = true;
  auto other = cfg;
  other.Poller.Interval = "1h";
  auto failed = store_.SetDaemonSettings({}, other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "save daemon settings: disk full");
  EXPECT_EQ(store_.GetDaemonSettings({}), cfg);
  EXPECT_EQ(nix_.policies.size(), 1u);
  EXPECT_EQ(applied.size(), 1u);
}

TEST_F(StoreTest, AcceptNixLicenseTrimsAndDeduplicates) {
  ASSERT_TRUE(store_.AcceptNixLicense({}, {}));
  EXPECT_TRUE(settings_.saves.empty()) << "an empty list saves nothing";

  // " foo " is trimmed to "foo", the empty name is dropped and the second "foo" is a duplicate, so
  // one name is stored.
  ASSERT_TRUE(store_.AcceptNixLicense({}, {" foo ", "", "foo"}));
  EXPECT_EQ(store_.GetDaemonSettings({}).Backend.Nix.AcceptLicense, (std::vector<std::string>{"foo"}));
  // Names already accepted keep their place and new ones go to the end: "foo" stays first, "bar"
  // is appended, and the repeated "foo" adds nothing.
  ASSERT_TRUE(store_.AcceptNixLicense({}, {"bar", "foo"}));
  EXPECT_EQ(store_.GetDaemonSettings({}).Backend.Nix.AcceptLicense, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(settings_.saves.size(), 2u);
  ASSERT_TRUE(store_.AcceptNixLicense({}, {"foo"}));
  EXPECT_EQ(settings_.saves.size(), 3u) << "saved even when no name was new";
}

TEST_F(StoreTest, ConcurrentLicenceAcceptancesKeepEveryName) {
  store_.Register("nix", &nix_);
  constexpr int kThreads = 16;
  {
    // The inner block matters: `std::jthread` joins when destroyed, so all acceptances have ended
    // before the settings are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this, i] { ASSERT_TRUE(store_.AcceptNixLicense({}, {"pkg" + std::to_string(i)})); });
    }
  }
  const auto accepted = store_.GetDaemonSettings({}).Backend.Nix.AcceptLicense;
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kThreads));
  // Memory alone would not prove the order of saves. If a save could be overtaken by an older one,
  // the last one written would hold fewer than 16 names.
  EXPECT_EQ(settings_.saves.back().second.Backend.Nix.AcceptLicense.size(), static_cast<std::size_t>(kThreads))
      << "the last save holds every name";
}

// Overlays and licence acceptances race one another; each reads, changes and
// saves as one step, so every change survives in memory and in the last save.
TEST_F(StoreTest, ConcurrentSettingsChangesAllHold) {
  constexpr int kRounds = 12;
  {
    // Each round starts three threads, 36 in all, and every one changes a different part of the
    // settings. A change based on a stale copy would wipe out a licence name or one of the two
    // flags.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRounds; ++i) {
      threads.emplace_back([this, i] { ASSERT_TRUE(store_.AcceptNixLicense({}, {"pkg" + std::to_string(i)})); });
      threads.emplace_back([this] {
        // The callback edits the settings it is handed, so the read and the change happen in one
        // step. Reading a copy first and setting it later would overwrite what other threads
        // changed in between.
        ASSERT_TRUE(store_.ChangeDaemonSettings({}, [](storeapi::DaemonSettings& s) {
          s.Updates.Auto = true;
          return base::Ok();
        }));
      });
      threads.emplace_back([this] {
        ASSERT_TRUE(store_.ChangeDaemonSettings({}, [](storeapi::DaemonSettings& s) {
          s.OS.Auto = true;
          return base::Ok();
        }));
      });
    }
  }
  // Checks the settings in memory and the last saved ones alike, since a change could be lost from
  // either.
  for (const auto& settings : {store_.GetDaemonSettings({}), settings_.saves.back().second}) {
    EXPECT_EQ(settings.Backend.Nix.AcceptLicense.size(), static_cast<std::size_t>(kRounds));
    EXPECT_TRUE(settings.Updates.Auto);
    EXPECT_TRUE(settings.OS.Auto);
  }
}

TEST_F(StoreTest, RefusedSettingsChangeSavesNothing) {
  std::vector<storeapi::DaemonSettings> applied;
  store_.SetSettingsApplier([&](const storeapi::DaemonSettings& s) { applied.push_back(s); });
  store_.SetSettingsValidator([](const storeapi::DaemonSettings&,
                                 const storeapi::DaemonSettings& s) -> base::Result<void> {
    if (s.Updates.Cron == "bad") return base::Fail("invalid cron expression");
    return base::Ok();
  });
  auto bad = storeapi::DefaultDaemonSettings();
  bad.Updates.Cron = "bad";
  auto refused = store_.SetDaemonSettings({}, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid cron expression");

  // The callback changes a value before it fails. The comparison with the defaults further down
  // holds only if it worked on a copy that is thrown away on error.
  auto failed_change = store_.ChangeDaemonSettings({}, [](storeapi::DaemonSettings& s) -> base::Result<void> {
    s.OS.Auto = true;
    return base::Fail("unmarshal daemon settings: bad");
  });
  ASSERT_FALSE(failed_change);
  EXPECT_EQ(failed_change.error().Text(), "unmarshal daemon settings: bad");

  EXPECT_TRUE(settings_.saves.empty());
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(store_.GetDaemonSettings({}), storeapi::DefaultDaemonSettings());

  // The two refusals must not block later changes either; this is the first save of the test.
  ASSERT_TRUE(store_.AcceptNixLicense({}, {"foo"})) << "a change the check accepts is saved";
  EXPECT_EQ(settings_.saves.size(), 1u);
}

// The check sees the settings in force beside the changed ones, so that a
// value already in force that it would refuse blocks no other change.
TEST_F(StoreTest, SettingsCheckSeesTheSettingsInForce) {
  auto in_force = storeapi::DefaultDaemonSettings();
  in_force.Updates.Cron = "bad";
  Store store("user", &ops_, nullptr, &settings_, nullptr, in_force);
  std::vector<std::pair<storeapi::DaemonSettings, storeapi::DaemonSettings>> checked;
  store.SetSettingsValidator([&](const storeapi::DaemonSettings& current, const storeapi::DaemonSettings& changed) {
    // Stores copies of both arguments, so the pairs can be compared after later changes have moved
    // the settings on.
    checked.emplace_back(current, changed);
    return base::Ok();
  });

  ASSERT_TRUE(store.AcceptNixLicense({}, {"foo"}));
  auto interval = store.GetDaemonSettings({});
  interval.Poller.Interval = "1h";
  ASSERT_TRUE(store.SetDaemonSettings({}, interval));

  // Two pairs are expected: first the starting settings against the same with "foo" accepted, then
  // that result against itself with the new interval. The "bad" cron value is on both sides each
  // time, which lets a check see that the change did not bring it in.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0].first, in_force);
  EXPECT_EQ(checked[0].second.Backend.Nix.AcceptLicense, std::vector<std::string>{"foo"});
  EXPECT_EQ(checked[1].first, checked[0].second) << "the previous change is in force";
  EXPECT_EQ(checked[1].second, interval);
  EXPECT_EQ(settings_.saves.size(), 2u);
}

// --- operations ------------------------------------------------------------------

TEST_F(StoreTest, InstallReturnsBeforeTheWorkEnds) {
  RegisterAll();
  // If an assertion ends the test early, destroying the promise makes the future ready as well, so
  // the held work wakes up and the fixture can shut down.
  std::promise<void> release;
  // Shared, because the work is stored in a copyable function object and a plain `std::future`
  // cannot be copied.
  auto gate = release.get_future().share();
  flatpak_.package_work = [gate](const std::string&) {
    gate.wait();
    return base::Ok();
  };
  auto id = store_.Install({}, "org.example.App", "flatpak");
  ASSERT_TRUE(id);
  // The gate is still shut, so the operation cannot have finished and must be listed, whether or
  // not its work has begun.
  auto active = store_.ListActiveOperations({});
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Type, "install");
  EXPECT_EQ(active[0].Scope, "user");
  EXPECT_EQ(active[0].State, "pending");
  release.set_value();
  EXPECT_TRUE(Completion(*id).success);
}

TEST_F(StoreTest, ApplyUpdateScansItsBackendBeforeCompleting) {
  RegisterAll();
  auto id = store_.ApplyUpdate({}, "org.example.App", "flatpak");
  ASSERT_TRUE(id);
  Completion(*id);
  // The scan for updates is part of the operation and runs before the completion signal, so both
  // calls are certain to be recorded here. Only the backend that was updated is scanned.
  EXPECT_EQ(flatpak_.Calls(), (std::vector<std::string>{"ApplyUpdate org.example.App op=" + *id, "CheckUpdates"}));
  EXPECT_TRUE(nix_.Calls().empty());
  EXPECT_TRUE(store_.ApplyUpdate({}, "x", "flatpak").has_value());
}

TEST_F(StoreTest, BatchesUseTheBatchAbilityOrOneIdAtATime) {
  RegisterAll();
  // A batch is checked before any operation exists: first that it has packages, then that a source
  // is named, then that the source is registered.
  EXPECT_EQ(store_.InstallBatch({}, {}, "flatpak").error().Text(), "batch requires at least one package");
  EXPECT_EQ(store_.InstallBatch({}, {"a"}, "").error().Text(),
            "batch requires an explicit source: cannot mix backends in one transaction");
  EXPECT_EQ(store_.InstallBatch({}, {"a"}, "brew").error().Text(), "backend unavailable: brew");

  auto batch = store_.UninstallBatch({}, {"a", "b"}, "flatpak");
  ASSERT_TRUE(batch);
  // The operation stands for the whole batch and shows the ids joined with a comma. Flatpak has
  // the batch ability, so it receives one call for both ids.
  EXPECT_EQ(ops_.Get(*batch)->PackageID, "a, b");
  EXPECT_EQ(ops_.Get(*batch)->Type, "uninstall");
  Completion(*batch);
  EXPECT_EQ(flatpak_.Calls(), (std::vector<std::string>{"UninstallBatch 2"}));

  appimage_.package_work = [](const std::string& id) -> Result<void> {
    if (id == "second") return base::Fail("download failed");
    return base::Ok();
  };
  // Appimage has no batch ability here, so the ids are applied in turn under one operation id.
  // "first" succeeds, "second" fails and ends the batch, and the operation counts as failed
  // although one package was updated.
  auto one_by_one = store_.ApplyUpdateBatch({}, {"first", "second", "third"}, "appimage");
  ASSERT_TRUE(one_by_one);
  const Signal done = Completion(*one_by_one);
  EXPECT_FALSE(done.success);
  EXPECT_EQ(done.text, "download failed");
  EXPECT_EQ(appimage_.Calls(), (std::vector<std::string>{"ApplyUpdate first op=" + *one_by_one,
                                                         "ApplyUpdate second op=" + *one_by_one}))
      << "the third id is not attempted and no settling scan runs";
  EXPECT_EQ(ops_.Get(*one_by_one)->Type, "update");
}

TEST_F(StoreTest, FlatpakrefInstallUsesTheRefName) {
  RegisterAll();
  // The operation's package id comes from the `Name` line, read by the store itself. The backend
  // still gets the complete text, which the byte count below confirms.
  const std::string ref = "[Flatpak Ref]\nName=org.example.Paint\nUrl=https://example.org/repo\n";
  auto id = store_.InstallFlatpakref({}, ref);
  ASSERT_TRUE(id);
  EXPECT_EQ(ops_.Get(*id)->PackageID, "org.example.Paint");
  EXPECT_EQ(ops_.Get(*id)->Backend, "flatpak");
  Completion(*id);
  EXPECT_EQ(flatpak_.Calls().back(), "InstallFlatpakref op=" + *id + " bytes=" + std::to_string(ref.size()));

  // Text without a name is refused even though a capable backend is registered, because the
  // operation would have no package id.
  EXPECT_EQ(store_.InstallFlatpakref({}, "").error().Text(), "not a valid flatpakref: missing [Flatpak Ref] Name");
  FakeBackend plain("flatpak");
  store_.Register("flatpak", &plain);
  EXPECT_EQ(store_.InstallFlatpakref({}, ref).error().Text(), "flatpak backend does not support ref install");
}

// --- all updates ----------------------------------------------------------------

TEST_F(StoreTest, AllUpdatesPartialSuccess) {
  store_.Register("flatpak", &flatpak_);
  store_.Register("nix", &nix_);
  nix_.apply_all = base::Fail("nix profile upgrade: exit status 1");
  auto id = store_.ApplyAllUpdates({});
  ASSERT_TRUE(id);
  // Both fields are empty because the operation spans several backends and belongs to no single
  // package.
  EXPECT_EQ(ops_.Get(*id)->PackageID, "");
  EXPECT_EQ(ops_.Get(*id)->Backend, "");
  const Signal done = Completion(*id);
  EXPECT_TRUE(done.success);

  const auto signals = SignalsOf(*id);
  // Two reports, one for each backend, then the summary of what failed, then the completion. The
  // backends may finish in either order, so the first two are compared as a set.
  ASSERT_EQ(signals.size(), 4u);
  std::set<std::string> first_two = {signals[0].text, signals[1].text};
  EXPECT_EQ(first_two, (std::set<std::string>{"flatpak: complete", "nix failed: nix profile upgrade: exit status 1"}));
  EXPECT_EQ(signals[0].fraction, 0);
  EXPECT_EQ(signals[2].text, "partial: nix: nix profile upgrade: exit status 1");
  EXPECT_EQ(signals[2].fraction, 1.0);
  EXPECT_EQ(signals[3].kind, "completed");
  // The settling scan covers every backend, the failed one included.
  EXPECT_EQ(flatpak_.Calls().back(), "CheckUpdates");
  EXPECT_EQ(nix_.Calls().back(), "CheckUpdates");
}

TEST_F(StoreTest, AllUpdatesOutcomes) {
  // A licence error from a backend, wrapped once more in the table below. Even so, an all-updates
  // run must not send a licence signal, which the loop checks for every case.
  const base::Error licence = storeapi::LicenseAcceptanceError{"nix", {"vscode"}}.ToError();
  struct Case {
    const char* name;
    Result<void> flatpak;
    Result<void> nix;
    bool success;
    std::string error;
    std::size_t progress_reports;
    bool scanned;
  };
  // A backend that answers with the shared unavailable error does not take part: it adds no report
  // and no failure, however deeply the error is wrapped. If nobody takes part, the run succeeds
  // without reports or a scan. An error that merely has the same text counts as a real failure.
  // The scan runs only in the case where updates succeeded.
  const Case cases[] = {
      {"all succeed", base::Ok(), base::Ok(), true, "", 2, true},
      {"all fail", base::Fail("f broke"), base::Fail(base::Wrap("nix profile", licence)), false,
       "", 2, false},
      {"none takes part", base::Fail(port::ErrBackendUnavailable),
       base::Fail(base::Wrap("a", base::Wrap("b", port::ErrBackendUnavailable))), true, "", 0, false},
      {"one takes part and fails", base::Fail("f broke"), base::Fail(port::ErrBackendUnavailable), false,
       "all backends failed: flatpak: f broke", 1, false},
      {"same text is not the shared error", base::Fail("backend unavailable"),
       base::Fail(port::ErrBackendUnavailable), false, "all backends failed: flatpak: backend unavailable", 1,
       false},
  };
  for (const Case& c : cases) {
    // Fresh fakes and a fresh emitter for each case, so that signals and calls can be counted
    // without leftovers from the case before.
    FakeFlatpak flatpak;
    FakeNix nix;
    RecordingEmitter emitter;
    Operations ops(&emitter, nullptr, 1h);
    Store store("system", &ops, &priority_, &settings_, nullptr, storeapi::DefaultDaemonSettings());
    store.Register("flatpak", &flatpak);
    store.Register("nix", &nix);
    flatpak.apply_all = c.flatpak;
    nix.apply_all = c.nix;
    auto id = store.ApplyAllUpdates({});
    ASSERT_TRUE(emitter.WaitCompleted(*id)) << c.name;
    const auto signals = emitter.Signals();
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(signals.back().success, c.success) << c.name;
    // An empty text means the message is not compared. For "all fail" it depends on which backend
    // finishes first.
    if (!c.error.empty()) {
      EXPECT_EQ(signals.back().text, c.error) << c.name;
    }
    std::size_t progress = 0;
    for (const Signal& s : signals) {
      progress += s.kind == "progress";
      EXPECT_NE(s.kind, "license") << c.name << ": an all-updates failure never asks for licences";
    }
    EXPECT_EQ(progress, c.progress_reports) << c.name;
    const auto calls = flatpak.Calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "CheckUpdates") != calls.end(), c.scanned) << c.name;
  }
}

TEST_F(StoreTest, AllUpdatesWithAThrowingBackendStillFailsOnce) {
  struct ThrowingBackend : FakeBackend {
    ThrowingBackend() : FakeBackend("nix") {}
    Result<void> ApplyAllUpdates(std::stop_token, const std::string&) override {
      // An exception is treated differently from a returned error: flatpak succeeds here, yet the
      // run is not a partial success. It fails as a whole, with the exception's text and no
      // backend prefix.
      throw std::runtime_error("nix evaluator crashed");
    }
  } throwing;
  store_.Register("flatpak", &flatpak_);
  store_.Register("nix", &throwing);
  auto id = store_.ApplyAllUpdates({});
  const Signal done = Completion(*id);
  EXPECT_FALSE(done.success);
  EXPECT_EQ(done.text, "nix evaluator crashed");
  std::size_t completions = 0;
  for (const Signal& s : SignalsOf(*id)) completions += s.kind == "completed";
  // The failure must be reported exactly once, although an exception leaves the work by another
  // path than a normal result.
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(ops_.Get(*id)->State, "failed");
}

TEST_F(StoreTest, AllUpdatesFailureJoinsEveryBackend) {
  store_.Register("flatpak", &flatpak_);
  store_.Register("nix", &nix_);
  flatpak_.apply_all = base::Fail("f broke");
  nix_.apply_all = base::Fail("n broke");
  auto id = store_.ApplyAllUpdates({});
  const std::string text = Completion(*id).text;
  // Failures are joined in the order the backends finish, so either order is accepted.
  EXPECT_TRUE(text == "all backends failed: flatpak: f broke; nix: n broke" ||
              text == "all backends failed: nix: n broke; flatpak: f broke")
      << text;
  EXPECT_EQ(ops_.Get(*id)->State, "failed");
}

TEST_F(StoreTest, UpdateInProgressFollowsUpdateOperations) {
  store_.Register("flatpak", &flatpak_);
  std::promise<void> release;
  auto gate = release.get_future().share();
  flatpak_.package_work = [gate](const std::string&) {
    gate.wait();
    return base::Ok();
  };
  EXPECT_FALSE(store_.UpdateInProgress());
  // This install is held by the gate and so is certainly running during the next check, which
  // shows that its type and not its mere activity decides.
  auto install = store_.Install({}, "a", "flatpak");
  EXPECT_FALSE(store_.UpdateInProgress()) << "an install is not an update";
  auto update = store_.ApplyUpdate({}, "a", "flatpak");
  EXPECT_TRUE(store_.UpdateInProgress());
  release.set_value();
  Completion(*install);
  Completion(*update);
  // Read straight after the completion signals, so an operation must stop counting as in progress
  // before its completion is announced.
  EXPECT_FALSE(store_.UpdateInProgress());
}

// --- fan-outs and listings ---------------------------------------------------------

TEST_F(StoreTest, AbsentVersusEmptyLists) {
  // No backend registered at all.
  EXPECT_FALSE(store_.CheckUpdates({}).has_value());
  // Listings of packages and updates use an absent list to say that nothing was found, while
  // backends, categories and active operations are plain lists that are simply empty.
  EXPECT_FALSE(store_.ListInstalled({}).has_value());
  EXPECT_FALSE(store_.Search({}, "x").has_value());
  EXPECT_FALSE(store_.SearchByCategory({}, "Game").has_value());
  EXPECT_TRUE(store_.ListBackends({}).empty());
  EXPECT_TRUE(store_.ListCategories({}).empty());
  EXPECT_TRUE(store_.ListActiveOperations({}).empty());

  RegisterAll();
  appimage_.updates = NullableList<storeapi::UpdateInfo>{std::vector<storeapi::UpdateInfo>{}};
  appimage_.installed = NullableList<storeapi::InstalledPackage>{std::vector<storeapi::InstalledPackage>{}};
  EXPECT_FALSE(store_.CheckUpdates({}).has_value()) << "present but empty answers add no entry";
  EXPECT_FALSE(store_.ListInstalled({}).has_value()) << "present but empty answers add no entry";

  flatpak_.updates = base::Fail("boom");
  nix_.updates = base::Fail("boom");
  EXPECT_FALSE(store_.CheckUpdates({}).has_value()) << "every backend failing gives an absent list";

  storeapi::UpdateInfo u;
  u.PackageID = "org.a";
  appimage_.updates = NullableList<storeapi::UpdateInfo>{{u}};
  // Flatpak and nix still fail here, but one update from appimage is enough for a present list,
  // and the failures are not shown to the caller.
  auto updates = store_.CheckUpdates({});
  ASSERT_TRUE(updates.has_value());
  EXPECT_EQ(updates->size(), 1u);

  // A listing from a single named backend keeps the difference between absent and empty, unlike
  // the combined listings above, where an empty answer disappears.
  flatpak_.repositories = NullableList<storeapi::Repository>{};
  EXPECT_FALSE(store_.ListRepositories({}, "flatpak")->has_value()) << "passed through unchanged";
  EXPECT_EQ(store_.ListRepositories({}, "").error().Text(), "backend required");
}

TEST_F(StoreTest, RefreshAndCleanReportOneFailure) {
  RegisterAll();
  flatpak_.refresh = base::Fail("remote down");
  nix_.refresh = base::Fail("no network");
  auto refreshed = store_.Refresh({});
  ASSERT_FALSE(refreshed);
  const std::string text = refreshed.error().Text();
  // Two backends fail but only one failure is reported, prefixed with its backend. Which one it is
  // depends on timing, so the test accepts both.
  EXPECT_TRUE(text == "flatpak: remote down" || text == "nix: no network") << text;
  EXPECT_TRUE(store_.Clean({}));
  appimage_.clean = base::Fail("busy");
  EXPECT_EQ(store_.Clean({}).error().Text(), "appimage: busy");
}

// A backend whose refresh holds until released and counts its runs.
class HeldRefresh : public FakeBackend {
 public:
  HeldRefresh() : FakeBackend("flatpak") {}
  Result<void> Refresh(std::stop_token) override {
    // Counted before the wait, so a run that is still held is included.
    ++runs;
    released_.wait();
    // Read only after the release, and again on every run, so a test can change the answer between
    // refreshes.
    return refresh;
  }
  // May be called once, since setting a promise twice throws. Afterwards the future stays ready
  // and later refreshes pass without waiting.
  void Release() { release_.set_value(); }
  std::atomic<int> runs{0};

 private:
  std::promise<void> release_;
  // Initialised from `release_`, which therefore has to be declared before it.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(StoreTest, ConcurrentRefreshesShareOneRunAndAllGetItsResult) {
  HeldRefresh held;
  held.refresh = base::Fail("remote down");
  store_.Register("flatpak", &held);
  constexpr std::size_t kCallers = 8;
  std::vector<std::future<Result<void>>> calls;
  for (std::size_t i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return store_.Refresh({}); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
  // All eight callers must have joined before the run is released. One arriving after its end
  // would start a second run and break the count of 1 below.
  while (store_.RefreshCallers() < kCallers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(store_.RefreshCallers(), kCallers);
  held.Release();
  for (auto& call : calls) {
    Result<void> result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "flatpak: remote down");
  }
  EXPECT_EQ(held.runs, 1);

  // Once it has ended, the next refresh runs afresh.
  held.refresh = base::Ok();
  EXPECT_TRUE(store_.Refresh({}));
  EXPECT_EQ(held.runs, 2);
}

// Whether the refresh in progress has `n` callers within a generous bound.
bool RefreshCallersReach(const Store& store, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
  // Tells the caller of a timeout through its return value, so it can be used on any thread,
  // including the one that runs the refresh.
  while (store.RefreshCallers() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An open call of a user whose share of tool slots is used up waits, as the
// process runner makes it wait, until the call's caller leaves; the
// daemon's own work takes a slot at once.
Result<void> RefreshUnderUsedUpShare(std::stop_token stop) {
  // Looks at the call in force on the thread that runs the refresh. If the shared run inherited
  // the call of the user who started it, it would find an open call here and wait; without one it
  // succeeds at once.
  const base::CallContext* call = base::CurrentCall();
  if (call == nullptr || call->access != base::CallAccess::kOpen) return base::Ok();
  std::mutex mu;
  std::condition_variable_any cv;
  // The wait below watches only the caller's stop token, so the run's own token needs this
  // callback to wake it. Taking the mutex first keeps the notification from falling between the
  // predicate's check and the sleep. It is registered before `lock` is taken, because a stop that
  // was already requested runs the callback right here.
  const std::stop_callback on_run_stop(stop, [&] {
    std::lock_guard guard(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // Ends when the caller leaves or the run is stopped, and both lead to the error below.
  cv.wait(lock, call->stop, [&] { return stop.stop_requested(); });
  return base::Fail("no tool slot left in the caller's share");
}

// Answers `call`'s result when it ends within a generous bound; otherwise
// fires `give_up` (every caller leaves) so that the call ends, and answers
// nothing.
std::optional<Result<void>> EndsInTime(std::future<Result<void>>& call, std::vector<std::stop_source> give_up) {
  if (call.wait_for(testing_support::kPatience) == std::future_status::ready) return call.get();
  // The sources are copies, but copies of a `std::stop_source` share one state, so this reaches
  // the tokens the callers were given.
  for (std::stop_source& source : give_up) source.request_stop();
  // Waits without a limit so that no call still uses the test's objects afterwards. Its result is
  // dropped, as a call that had to be stopped counts as unanswered.
  call.wait();
  return std::nullopt;
}

// A user who has used up their own share of tool slots and then asks for a
// refresh holds up nobody: the shared run is the daemon's own work, and goes
// on for the others when that user leaves.
TEST_F(StoreTest, TheSharedRefreshRunsOutsideTheCallThatStartedIt) {
  flatpak_.refresh_work = [this](std::stop_token stop) {
    // Holds the run until both callers have joined, so that root shares the user's run and does
    // not start its own.
    EXPECT_TRUE(RefreshCallersReach(store_, 2));
    return RefreshUnderUsedUpShare(stop);
  };
  store_.Register("flatpak", &flatpak_);
  std::stop_source user_left;
  std::stop_source root_left;
  auto in_call = [this](uint32_t uid, std::stop_token stop) {
    return std::async(std::launch::async, [this, uid, stop] {
      const base::CallContext call{.caller = ":1." + std::to_string(uid), .uid = uid,
                                   .access = base::CallAccess::kOpen, .stop = stop,
                                   .tool_time_limit = 5min};
      // Puts the call in force on this thread for the length of the refresh, as it would be for a
      // real request. `call` is declared first and so outlives the scope.
      const base::CallScope scope(&call);
      return store_.Refresh(stop);
    });
  };
  auto user = in_call(1000, user_left.get_token());
  // Fixes the order: the user with id 1000 has to start the run and root may only join it, since
  // the test is about whose call the run belongs to.
  ASSERT_TRUE(RefreshCallersReach(store_, 1));
  auto root = in_call(0, root_left.get_token());

  // Neither caller leaves while this waits. A run that used the user's share would stay blocked
  // for the whole bound and give no answer.
  auto root_result = EndsInTime(root, {user_left, root_left});
  ASSERT_TRUE(root_result.has_value()) << "root's refresh waited on the user's share";
  EXPECT_TRUE(*root_result);
  auto user_result = EndsInTime(user, {user_left, root_left});
  ASSERT_TRUE(user_result.has_value());
  EXPECT_TRUE(*user_result);
}

// A backend that throws ends the shared run with an error for every caller,
// and the next refresh starts afresh instead of joining a run that never ends.
TEST_F(StoreTest, ARefreshThatThrowsAnswersEveryCallerAndTheNextRunsAfresh) {
  std::atomic<int> runs{0};
  flatpak_.refresh_work = [this, &runs](std::stop_token) -> Result<void> {
    ++runs;
    // Throws only once both callers are waiting, so each of them depends on how the shared run
    // reports its end.
    EXPECT_TRUE(RefreshCallersReach(store_, 2));
    throw std::runtime_error("catalogue parser broke");
  };
  store_.Register("flatpak", &flatpak_);
  std::stop_source give_up;
  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [this, &give_up] {
      try {
        return store_.Refresh(give_up.get_token());
      } catch (const std::exception& e) {
        return Result<void>(base::Fail(std::string("threw: ") + e.what()));
      }
    }));
  }
  for (auto& call : calls) {
    auto result = EndsInTime(call, {give_up});
    ASSERT_TRUE(result.has_value()) << "a caller of the run that threw was never answered";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().Text(), "run failed: catalogue parser broke");
  }

  // Without custom work the fake refreshes normally again. The counter belongs to the removed
  // work, so the final value of 1 says that two callers caused a single throwing run.
  flatpak_.refresh_work = nullptr;
  std::stop_source next_gives_up;
  auto next = std::async(std::launch::async, [&] { return store_.Refresh(next_gives_up.get_token()); });
  auto result = EndsInTime(next, {next_gives_up});
  ASSERT_TRUE(result.has_value()) << "the next refresh joined the run that threw";
  EXPECT_TRUE(*result);
  EXPECT_EQ(runs, 1);
}

TEST_F(StoreTest, RepositoriesNeedARegisteredBackend) {
  RegisterAll();
  EXPECT_EQ(*store_.AddRepository({}, "flatpak", "flathub", "https://dl.example.org/repo"), true);
  EXPECT_EQ(*store_.RemoveRepository({}, "flatpak", "flathub"), true);
  // An empty name is looked up like any other and found to be unregistered, so the message ends
  // after the colon.
  EXPECT_EQ(store_.AddRepository({}, "", "x", "y").error().Text(), "backend unavailable: ");
  EXPECT_EQ(flatpak_.Calls(), (std::vector<std::string>{"AddRepository flathub https://dl.example.org/repo",
                                                        "RemoveRepository flathub"}));
}

TEST_F(StoreTest, ListBackendsMarksDisabledSources) {
  RegisterAll();
  auto cfg = storeapi::DefaultDaemonSettings();
  // A disabled source stays in the list of backends and is only marked there.
  cfg.Sources.Disabled = {"nix"};
  ASSERT_TRUE(store_.SetDaemonSettings({}, cfg));
  std::map<std::string, bool> disabled;
  for (const auto& info : store_.ListBackends({})) disabled[info.Backend] = info.Disabled;
  EXPECT_EQ(disabled, (std::map<std::string, bool>{{"appimage", false}, {"flatpak", false}, {"nix", true}}));
}

TEST_F(StoreTest, CategoriesAreCountedByDistinctAppsAndSorted) {
  RegisterAll();
  // The counts given by the backend are ignored: Graphics claims 99 but lists two different apps,
  // so it counts 2, and Zed claims 0 but also counts 2. Higher counts come first and equal ones
  // sort by name, which gives Audio, Graphics, Zed and then Empty with 0.
  flatpak_.categories = NullableList<storeapi::CategoryCount>{{
      {"Graphics", 99, {"org.a", "org.b", "org.a"}},
      {"Audio", 1, {"org.c", "org.d"}},
      {"Empty", 5, {}},
      {"Zed", 0, {"org.e", "org.f"}},
  }};
  const auto cats = store_.ListCategories({});
  ASSERT_EQ(cats.size(), 4u);
  EXPECT_EQ(cats[0].Name, "Audio");
  EXPECT_EQ(cats[0].Count, 2);
  EXPECT_EQ(cats[1].Name, "Graphics");
  EXPECT_EQ(cats[1].Count, 2);
  EXPECT_EQ(cats[2].Name, "Zed");
  EXPECT_EQ(cats[3].Name, "Empty");
  EXPECT_EQ(cats[3].Count, 0);
  EXPECT_TRUE(cats[3].Apps.empty());

  auto cfg = storeapi::DefaultDaemonSettings();
  cfg.Sources.Disabled = {"flatpak"};
  ASSERT_TRUE(store_.SetDaemonSettings({}, cfg));
  EXPECT_TRUE(store_.ListCategories({}).empty()) << "a disabled source is not listed";
}

TEST_F(StoreTest, SkippedBackendsAreLoggedAtDebugLevel) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger(base::LogLevel::kDebug, [&](std::string_view line) {
    // Lines may also be logged from the thread that runs an operation, so the list is guarded. The
    // text is copied because the view need not outlive the call.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Store store("user", &ops_, &priority_, &settings_, &logger, storeapi::DefaultDaemonSettings());
  store.Register("flatpak", &flatpak_);
  flatpak_.search_result = base::Fail("s broke");
  flatpak_.category_results = base::Fail("c broke");
  flatpak_.categories = base::Fail("l broke");
  flatpak_.updates = base::Fail("u broke");
  store.Search({}, "x");
  store.SearchByCategory({}, "Game");
  store.ListCategories({});
  // The last line is logged by the scan inside the operation, so waiting for its completion makes
  // sure the line is there. The local store shares `ops_` with the fixture, which is why
  // `Completion` sees it.
  Completion(*store.ApplyUpdate({}, "org.a", "flatpak"));

  const std::vector<std::string> want = {
      "level=DEBUG msg=\"backend search failed\" backend=flatpak error=\"s broke\"",
      "level=DEBUG msg=\"category search failed\" backend=flatpak error=\"c broke\"",
      "level=DEBUG msg=\"category list failed\" backend=flatpak error=\"l broke\"",
      "level=DEBUG msg=\"settle update scan failed\" error=\"u broke\"",
  };
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Compares only a part of each line, as other text may surround it. The order is fixed because
    // each request ends before the next begins.
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace service
