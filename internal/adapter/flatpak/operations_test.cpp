// The package operations against a stand-in `flatpak` that records its calls.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/adapter/flatpak/adapter.h"
#include "internal/adapter/flatpak/fake_flatpak_test_util.h"
#include "internal/platform/process.h"
#include "testing/patience.h"

namespace flatpak {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::FakeFlatpak;
using testing::Progress;
using testing::RecordingEmitter;
using testing::TempDir;
using Args = std::vector<std::string>;

// The id goes into the XML unescaped, so it must not contain markup characters.
std::string App(const std::string& id) {
  return "<component type=\"desktop-application\"><id>" + id + "</id><name>" + id + "</name></component>";
}

// The index reads the same directory the fixture writes, so a test can change catalogues and
// reload them.
std::shared_ptr<appstream::FlatpakIndex> IndexOf(const std::string& installation) {
  appstream::FlatpakIndexOptions options;
  options.installation_dir = installation;
  return appstream::NewFlatpakIndex(storeapi::kScopeUser, options);
}

// An installation whose catalogues offer org.a.One and org.a.Two from remote
// "alpha" and org.b.One from remote "beta".
class OperationsTest : public ::testing::Test {
 protected:
  // The catalogues are written before a test calls Make, so the index built there can find them.
  OperationsTest() {
    testing::WriteCatalogue(installation_.path(), "alpha", App("org.a.One") + App("org.a.Two"));
    testing::WriteCatalogue(installation_.path(), "beta", App("org.b.One"));
  }

  // The adapter receives a pointer to the fixture's emitter, so progress from every adapter made
  // here collects in one list. Passing false for `with_index` gives it no index at all, and so no
  // remotes.
  std::unique_ptr<Adapter> Make(const FakeFlatpak& fake, storeapi::Scope scope = storeapi::kScopeUser,
                                bool with_index = true) {
    Options options;
    options.program = fake.Program();
    options.temp_dir = temp_.path();
    options.installation_dir = installation_.path();
    return New(std::move(scope), &emitter_, with_index ? IndexOf(installation_.path()) : nullptr, nullptr, options);
  }

  // Lists what is left in the directory the adapter uses for flatpakref files; an empty list
  // proves the cleanup.
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir installation_;
  TempDir temp_;
  RecordingEmitter emitter_;
};

// One row of the command table: a call on the adapter and the arguments it must produce. The scope
// flag is left out because the loop adds it for both scopes.
struct CommandCase {
  std::string name;
  std::function<base::Result<void>(Adapter&)> call;
  Args args;  // after the scope flag
};

TEST_F(OperationsTest, EachOperationRunsItsCommandLineInEitherScope) {
  const std::stop_token none;
  const std::vector<CommandCase> cases = {
      {"install with a catalogued remote", [&](Adapter& a) { return a.Install(none, "op", "org.a.One"); },
       {"install", "-y", "--noninteractive", "--", "alpha", "org.a.One"}},
      {"install of a ref", [&](Adapter& a) { return a.Install(none, "op", "org.b.One/x86_64/stable"); },
       {"install", "-y", "--noninteractive", "--", "beta", "org.b.One/x86_64/stable"}},
      {"install of an unknown id", [&](Adapter& a) { return a.Install(none, "op", "--no-deps"); },
       {"install", "-y", "--noninteractive", "--", "--no-deps"}},
      {"uninstall", [&](Adapter& a) { return a.Uninstall(none, "op", "org.a.One"); },
       {"uninstall", "-y", "--noninteractive", "--", "org.a.One"}},
      {"update one", [&](Adapter& a) { return a.ApplyUpdate(none, "op", "org.a.One"); },
       {"update", "-y", "--noninteractive", "--", "org.a.One"}},
      {"update all", [&](Adapter& a) { return a.ApplyAllUpdates(none, "op"); },
       {"update", "-y", "--noninteractive"}},
      {"uninstall batch", [&](Adapter& a) { return a.UninstallBatch(none, "op", {"org.b.One", "org.a.One"}); },
       {"uninstall", "-y", "--noninteractive", "--", "org.b.One", "org.a.One"}},
      {"update batch", [&](Adapter& a) { return a.ApplyUpdateBatch(none, "op", {"org.b.One", "org.a.One"}); },
       {"update", "-y", "--noninteractive", "--", "org.b.One", "org.a.One"}},
      {"add remote", [&](Adapter& a) { return a.AddRepository(none, "-x", "https://example.org/repo"); },
       {"remote-add", "--if-not-exists", "--", "-x", "https://example.org/repo"}},
      {"remove remote", [&](Adapter& a) { return a.RemoveRepository(none, "beta"); },
       {"remote-delete", "--force", "--", "beta"}},
      {"refresh", [&](Adapter& a) { return a.Refresh(none); }, {"update", "--appstream"}},
      {"clean", [&](Adapter& a) { return a.Clean(none); }, {"uninstall", "--unused", "-y", "--noninteractive"}},
  };
  for (const char* scope : {storeapi::kScopeUser, storeapi::kScopeSystem}) {
    const std::string flag = std::string(scope) == storeapi::kScopeSystem ? "--system" : "--user";
    for (const CommandCase& c : cases) {
      FakeFlatpak fake;
      auto adapter = Make(fake, scope);
      auto result = c.call(*adapter);
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      Args expected = {flag};
      expected.insert(expected.end(), c.args.begin(), c.args.end());
      EXPECT_THAT(fake.Calls(), ElementsAre(expected)) << c.name << " (" << scope << ")";
    }
  }
}

TEST_F(OperationsTest, WithoutAnIndexNoRemoteIsNamed) {
  FakeFlatpak fake;
  auto adapter = Make(fake, storeapi::kScopeUser, /*with_index=*/false);
  // An empty stop token can never be triggered, so these calls run to their end.
  ASSERT_TRUE(adapter->Install({}, "op", "org.a.One"));
  // Without an index both ids have the empty remote, fall into one group and need one command,
  // although the catalogues list them under two remotes.
  ASSERT_TRUE(adapter->InstallBatch({}, "op", {"org.a.One", "org.b.One"}));
  EXPECT_THAT(fake.Calls(),
              ElementsAre(Args{"--user", "install", "-y", "--noninteractive", "--", "org.a.One"},
                          Args{"--user", "install", "-y", "--noninteractive", "--", "org.a.One", "org.b.One"}));
}

TEST_F(OperationsTest, EveryOutputLineIsReportedTrimmedWithFractionZero) {
  // The raw string leaves the escapes to the shell's printf. The output holds a padded line, an
  // empty one, one ending in a carriage return, one on stderr and one without a line feed.
  FakeFlatpak fake(R"(printf '  Installing 1/2  \n\nhalf\r\n'
printf 'from stderr\n' >&2
printf 'last line without feed')");
  auto adapter = Make(fake);
  ASSERT_TRUE(adapter->Install({}, "op-7", "org.a.One"));
  // The empty line is reported too, as an empty message, and the stderr line keeps its place
  // between the stdout lines.
  EXPECT_THAT(emitter_.progress(),
              ElementsAre(Progress{"op-7", 0.0, "Installing 1/2"}, Progress{"op-7", 0.0, ""},
                          Progress{"op-7", 0.0, "half"}, Progress{"op-7", 0.0, "from stderr"},
                          Progress{"op-7", 0.0, "last line without feed"}));
}

TEST_F(OperationsTest, WithoutAnEmitterTheOutputIsDropped) {
  FakeFlatpak fake("echo hello");
  Options options;
  options.program = fake.Program();
  // The second argument is the emitter; with null the tool's output must still be read and the
  // call must succeed.
  Adapter adapter(storeapi::kScopeUser, nullptr, nullptr, nullptr, options);
  EXPECT_TRUE(adapter.Uninstall({}, "op", "org.a.One"));
}

TEST_F(OperationsTest, AnOverlongLineEndsTheReportsButTheToolRunsToItsEnd) {
  // 70000 bytes without a line feed, then more output than a pipe holds.
  FakeFlatpak fake(R"(echo first
head -c 70000 /dev/zero | tr '\0' x
echo
head -c 1000000 /dev/zero | tr '\0' y
echo
exit 4)");
  auto adapter = Make(fake);
  auto result = adapter->ApplyUpdate({}, "op", "org.a.One");
  ASSERT_FALSE(result);
  // Exit status 4 comes from the script's last line, so the tool was neither blocked by a full
  // pipe nor ended early after the overlong line.
  EXPECT_EQ(result.error().Text(), "flatpak update -y --noninteractive -- org.a.One: exit status 4");
  // Neither the overlong line nor the one after it is reported, not even in part.
  EXPECT_THAT(emitter_.progress(), ElementsAre(Progress{"op", 0.0, "first"}));
}

TEST_F(OperationsTest, FailuresNameTheArgumentsWithoutTheScopeFlag) {
  // The message goes to stdout and the status is 3, so the two can be told apart in the results.
  FakeFlatpak fake("echo 'error: nope'; exit 3");
  auto adapter = Make(fake, storeapi::kScopeSystem);

  auto all = adapter->ApplyAllUpdates({}, "op");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "flatpak update -y --noninteractive: exit status 3");
  // The typed cause must survive the added text, so callers can read the exit code without parsing
  // the message.
  const auto* exit = all.error().As<platform::ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);

  auto install = adapter->Install({}, "op", "org.b.One");
  ASSERT_FALSE(install);
  // The remote found through the index is part of the message, while `--system` is not.
  EXPECT_EQ(install.error().Text(), "flatpak install -y --noninteractive -- beta org.b.One: exit status 3");
  // The tool's own words reach the user as progress only.
  EXPECT_THAT(emitter_.progress(), ElementsAre(Progress{"op", 0.0, "error: nope"}, Progress{"op", 0.0, "error: nope"}));
}

TEST_F(OperationsTest, AToolThatCannotStartIsAStartFailure) {
  Options options;
  // A path with a slash is run as given; the bare name further down is searched for in PATH and
  // gets its own error text.
  options.program = temp_ / "no-such-flatpak";
  Adapter adapter(storeapi::kScopeUser, &emitter_, nullptr, nullptr, options);
  auto result = adapter.Install({}, "op", "org.a.One");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), StartsWith("flatpak start: "));
  EXPECT_NE(result.error().As<platform::StartError>(), nullptr);

  options.program = "no-such-flatpak-on-path";
  Adapter on_path(storeapi::kScopeUser, &emitter_, nullptr, nullptr, options);
  result = on_path.Uninstall({}, "op", "org.a.One");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "flatpak start: exec: \"no-such-flatpak-on-path\": executable file not found in $PATH");
}

TEST_F(OperationsTest, ACancellationBeforeTheStartRunsNothing) {
  FakeFlatpak fake;
  auto adapter = Make(fake);
  std::stop_source source;
  // The stop is requested before the call, so the adapter has to notice it ahead of starting a
  // process.
  source.request_stop();
  auto result = adapter->Install(source.get_token(), "op", "org.a.One");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "flatpak start: context canceled");
  EXPECT_TRUE(result.error().Is(platform::ErrCanceled));
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

// True when the process has no stat entry or is a zombie, which is dead but not yet collected by
// its parent.
bool ProcessGone(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The name in parentheses may itself contain ")", so the last one is sought. In "812 (sleep) Z
  // 1" it is at index 10, and the state letter two further on at 12.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(OperationsTest, ACancellationKillsTheToolWithItsWholeGroup) {
  // The tool starts a helper of its own, reports, and waits for it.
  FakeFlatpak fake(R"(sleep 600 &
echo $! > "$FAKE_DIR/helper.pid"
echo started
wait)");
  auto adapter = Make(fake);
  std::stop_source source;
  // Runs beside the blocking Install below and is joined when the test's scope ends.
  std::jthread canceller([&] {
    // Waits for the first progress line, for at most 6000 times 10 ms, about a minute. The script
    // writes helper.pid before it prints, so the file exists once a line has been reported.
    for (int i = 0; i < 6000 && emitter_.progress().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Also reached when no progress came, so that Install is ended in that case too.
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = adapter->Install(source.get_token(), "op", "org.a.One");
  ASSERT_FALSE(result);
  // Without the kill the script would wait 600 seconds for its helper.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kPatience);
  EXPECT_EQ(result.error().Text(), "flatpak install -y --noninteractive -- alpha org.a.One: signal: killed");

  const pid_t helper = std::stoi(testing::ReadFile(fake.Dir() + "/helper.pid"));
  bool gone = false;
  // The kill takes effect on its own time, so the helper's end is polled for. The assignment
  // inside the condition keeps the last answer for the check after the loop.
  for (int i = 0; i < 6000 && !(gone = ProcessGone(helper)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "helper " << helper << " survived the cancellation";
}

TEST_F(OperationsTest, AHelperThatKeepsTheOutputOpenCannotHoldACancelledOperation) {
  // The helper leaves the tool's process group, so the group kill misses it,
  // and it keeps the output pipe open.
  FakeFlatpak fake(R"(setsid sleep 600 &
echo $! > "$FAKE_DIR/helper.pid"
echo started
wait)");
  Options options;
  options.program = fake.Program();
  // A short grace keeps the test quick: the killed tool is gone soon, but the pipe stays open for
  // as long as the helper lives.
  options.kill_grace = std::chrono::milliseconds(300);
  Adapter adapter(storeapi::kScopeUser, &emitter_, nullptr, nullptr, options);
  std::stop_source source;
  std::jthread canceller([&] {
    for (int i = 0; i < 6000 && emitter_.progress().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = adapter.Install(source.get_token(), "op", "org.a.One");
  // Taken before the helper is killed below, since that kill would close the pipe and hide a hang.
  const auto took = std::chrono::steady_clock::now() - started;

  // The helper is out of the group's reach, so the test ends it itself, ahead of the assertions,
  // which could return early and leave it sleeping.
  const pid_t helper = std::stoi(testing::ReadFile(fake.Dir() + "/helper.pid"));
  ::kill(helper, SIGKILL);
  ASSERT_FALSE(result);
  // No remote is named here because this adapter was built without an index.
  EXPECT_EQ(result.error().Text(), "flatpak install -y --noninteractive -- org.a.One: signal: killed");
  EXPECT_LT(took, testing_support::kPatience) << "the operation waited for the helper";
}

TEST_F(OperationsTest, ACancelledToolThatStillSucceedsReportsTheCancellation) {
  FakeFlatpak fake("echo started");
  std::stop_source source;
  // Cancel from within the progress report: the tool has already printed and exits 0.
  struct CancellingEmitter : RecordingEmitter {
    std::stop_source* source = nullptr;
    void EmitProgress(const std::string& id, double f, const std::string& m) override {
      // Recorded first, then cancelled, so the stop always arrives after the tool has produced
      // output.
      RecordingEmitter::EmitProgress(id, f, m);
      source->request_stop();
    }
  } emitter;
  // Must be set before the adapter runs, as the override dereferences it on the first line
  // reported.
  emitter.source = &source;
  Options options;
  options.program = fake.Program();
  Adapter adapter_with(storeapi::kScopeUser, &emitter, nullptr, nullptr, options);
  auto result = adapter_with.Uninstall(source.get_token(), "op", "org.a.One");
  ASSERT_FALSE(result);
  // Either the kill came first or the tool ended on its own; both are failures.
  EXPECT_THAT(result.error().Text(),
              MatchesRegex("flatpak uninstall -y --noninteractive -- org\\.a\\.One: (signal: killed|context canceled)"));
}

TEST_F(OperationsTest, BatchInstallsRunOneCommandPerRemoteInOrderOfFirstAppearance) {
  FakeFlatpak fake;
  auto adapter = Make(fake);
  // Groups form as alpha with org.a.One, beta with org.b.One, then the empty remote with
  // org.unknown. The last id, org.a.Two, joins the existing alpha group, which makes three
  // commands for four ids.
  ASSERT_TRUE(adapter->InstallBatch({}, "op", {"org.a.One", "org.b.One", "org.unknown", "org.a.Two"}));
  EXPECT_THAT(fake.Calls(),
              ElementsAre(Args{"--user", "install", "-y", "--noninteractive", "--", "alpha", "org.a.One", "org.a.Two"},
                          Args{"--user", "install", "-y", "--noninteractive", "--", "beta", "org.b.One"},
                          Args{"--user", "install", "-y", "--noninteractive", "--", "org.unknown"}));
}

TEST_F(OperationsTest, TheFirstFailingGroupEndsTheBatch) {
  // Fails only a command that mentions alpha; one for beta would succeed.
  FakeFlatpak fake(R"(case "$*" in *alpha*) exit 1;; esac)");
  auto adapter = Make(fake);
  auto result = adapter->InstallBatch({}, "op", {"org.a.One", "org.b.One", "org.a.Two"});
  ASSERT_FALSE(result);
  // Both alpha ids are in the failed command, although org.b.One stood between them in the
  // request.
  EXPECT_EQ(result.error().Text(),
            "flatpak install -y --noninteractive -- alpha org.a.One org.a.Two: exit status 1");
  // One call only: the beta group was not started after the failure.
  EXPECT_EQ(fake.Calls().size(), 1u);
}

TEST_F(OperationsTest, ReinstallUsesTheInstalledOrigin) {
  // `$1` is the scope flag, so `$2` is the subcommand. The origin is printed with spaces around
  // it, to be trimmed.
  FakeFlatpak fake(R"(case "$2" in info) printf '  elsewhere \n';; esac)");
  auto adapter = Make(fake);
  ASSERT_TRUE(adapter->Reinstall({}, "op", "org.a.One"));
  // The index lists org.a.One under alpha, yet the install names "elsewhere": the origin of the
  // installed app goes before the catalogue.
  EXPECT_THAT(fake.Calls(),
              ElementsAre(Args{"--user", "info", "--show-origin", "--", "org.a.One"},
                          Args{"--user", "uninstall", "-y", "--noninteractive", "--", "org.a.One"},
                          Args{"--user", "install", "-y", "--noninteractive", "--", "elsewhere", "org.a.One"}));
  // The origin query is captured, not reported.
  EXPECT_THAT(emitter_.progress(), IsEmpty());
}

TEST_F(OperationsTest, ReinstallWithoutAnOriginInstallsWithoutARemote) {
  // The query prints a name and then fails; output of a failed query must not be taken as the
  // origin.
  FakeFlatpak fake(R"(case "$2" in info) echo origin; exit 1;; esac)");
  auto adapter = Make(fake);
  ASSERT_TRUE(adapter->Reinstall({}, "op", "org.a.One"));
  // The catalogue's alpha is not used as a substitute either.
  EXPECT_THAT(fake.Calls().back(), ElementsAre("--user", "install", "-y", "--noninteractive", "--", "org.a.One"));
}

TEST_F(OperationsTest, ReinstallOfAnAppThatIsNotInstalledStopsAtTheUninstall) {
  FakeFlatpak fake(R"(case "$2" in info) exit 1;; uninstall) echo 'error: org.a.One not installed'; exit 1;; esac)");
  auto adapter = Make(fake);
  auto result = adapter->Reinstall({}, "op", "org.a.One");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "flatpak uninstall -y --noninteractive -- org.a.One: exit status 1");
  // The two calls are the query, whose failure is tolerated, and the uninstall; no install
  // follows.
  EXPECT_EQ(fake.Calls().size(), 2u);
}

TEST_F(OperationsTest, RepositoryFailuresAreTheToolsOwn) {
  FakeFlatpak fake("exit 2");
  auto adapter = Make(fake);
  auto added = adapter->AddRepository({}, "x", "https://example.org");
  ASSERT_FALSE(added);
  // Adding and removing a remote pass the bare error on, while Clean below puts its command in
  // front.
  EXPECT_EQ(added.error().Text(), "exit status 2");
  auto removed = adapter->RemoveRepository({}, "x");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(), "exit status 2");
  auto cleaned = adapter->Clean({});
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().Text(), "flatpak uninstall --unused: exit status 2");
}

TEST_F(OperationsTest, RefreshReloadsTheIndexOnlyAfterTheToolSucceeded) {
  // The presence of a file named "fail" switches the result, so one adapter can see first a
  // failure and then a success.
  FakeFlatpak fake(R"(if [ -e "$FAKE_DIR/fail" ]; then exit 1; fi)");
  auto index = IndexOf(installation_.path());
  Options options;
  options.program = fake.Program();
  Adapter adapter(storeapi::kScopeUser, &emitter_, index, nullptr, options);
  EXPECT_EQ(index->RemoteFor("org.c.New"), "");

  // The new catalogue is on disk before the failing refresh, so a reload at that point would show
  // up in the check that follows.
  testing::WriteCatalogue(installation_.path(), "gamma", App("org.c.New"));
  testing::WriteFile(fake.Dir() + "/fail", "");
  auto failed = adapter.Refresh({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "flatpak update --appstream: exit status 1");
  // Still unknown: after a failed tool run the index keeps its old content.
  EXPECT_EQ(index->RemoteFor("org.c.New"), "");

  std::filesystem::remove(fake.Dir() + "/fail");
  ASSERT_TRUE(adapter.Refresh({}));
  EXPECT_EQ(index->RemoteFor("org.c.New"), "gamma");
}

TEST_F(OperationsTest, RefreshSucceedsWhenTheCataloguesCannotBeReloaded) {
  FakeFlatpak fake;
  TempDir installation;
  testing::WriteCatalogue(installation.path(), "alpha", App("org.a.One"));
  auto index = IndexOf(installation.path());
  // Confirms that the index had this entry before the reload is broken, so the last check proves
  // that it was kept.
  ASSERT_EQ(index->RemoteFor("org.a.One"), "alpha");
  // An "appstream" that is not a directory fails the reload.
  std::filesystem::remove_all(installation / "appstream");
  testing::WriteFile(installation / "appstream", "");
  Options options;
  options.program = fake.Program();
  Adapter adapter(storeapi::kScopeUser, &emitter_, index, nullptr, options);
  ASSERT_TRUE(adapter.Refresh({}));
  // The old entry survives the failed reload, and the refresh still counts as a success.
  EXPECT_EQ(index->RemoteFor("org.a.One"), "alpha");
}

// --- flatpakref installs ------------------------------------------------------

constexpr const char* kRef = "[Flatpak Ref]\nName=org.a.One\nUrl=https://example.org/repo\n\n\xff raw bytes\n";

TEST_F(OperationsTest, AFlatpakrefIsInstalledFromATemporaryFileThatIsRemovedAfterwards) {
  // The tool keeps a copy of the file it was given and notes its mode.
  FakeFlatpak fake(R"(for last; do :; done
cp "$last" "$FAKE_DIR/seen.flatpakref"
stat -c %a "$last" > "$FAKE_DIR/seen.mode")");
  auto adapter = Make(fake);
  ASSERT_TRUE(adapter->InstallFlatpakref({}, "op", kRef));

  ASSERT_EQ(fake.Calls().size(), 1u);
  const Args call = fake.Calls()[0];
  // Asserted first because the lines below split the call into six fixed words and the path.
  ASSERT_EQ(call.size(), 7u);
  EXPECT_THAT(Args(call.begin(), call.end() - 1),
              ElementsAre("--user", "install", "-y", "--noninteractive", "--from", "--"));
  EXPECT_THAT(call.back(), MatchesRegex(temp_.path() + "/store-[A-Za-z0-9]+\\.flatpakref"));
  // The text contains the byte 0xff, which is not valid UTF-8, so this also shows that the bytes
  // pass through unchanged.
  EXPECT_EQ(testing::ReadFile(fake.Dir() + "/seen.flatpakref"), kRef);
  // Mode 600 lets only the owner read or write the file; the line feed comes from stat.
  EXPECT_EQ(testing::ReadFile(fake.Dir() + "/seen.mode"), "600\n");
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(OperationsTest, AFailedFlatpakrefInstallStillRemovesItsFile) {
  FakeFlatpak fake("exit 1");
  auto adapter = Make(fake);
  auto result = adapter->InstallFlatpakref({}, "op", kRef);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), MatchesRegex("flatpak install -y --noninteractive --from -- .*: exit status 1"));
  // The destructor of the temporary file runs on the error return as well.
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(OperationsTest, AFlatpakrefFileThatCannotBeCreatedRunsNothing) {
  FakeFlatpak fake;
  Options options;
  options.program = fake.Program();
  // The directory does not exist, so creating the file fails before any command is built.
  options.temp_dir = temp_ / "missing";
  Adapter adapter(storeapi::kScopeUser, &emitter_, nullptr, nullptr, options);
  auto result = adapter.InstallFlatpakref({}, "op", kRef);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), StartsWith("create temp flatpakref: "));
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

TEST_F(OperationsTest, AFlatpakrefFileThatCannotBeWrittenIsRemoved) {
  FakeFlatpak fake;
  auto adapter = Make(fake);
  // A file-size limit below the text's size makes the write fail.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ would end the whole test process; ignored, it lets the write fail with an
  // error instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again. The first write can store 8
  // bytes and the next one fails, which leaves a partial file to be removed.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler apply to the whole process, so both are restored right after this
  // call, ahead of assertions that may return early.
  auto result = adapter->InstallFlatpakref({}, "op", kRef);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  // The prefix is that of the write step, so the file had been created and the failure came
  // afterwards.
  EXPECT_THAT(result.error().Text(), StartsWith("write flatpakref: "));
  EXPECT_THAT(fake.Calls(), IsEmpty());
  EXPECT_THAT(TempEntries(), IsEmpty());
}

TEST_F(OperationsTest, FlatpakrefFilesGoToTmpdirByDefault) {
  FakeFlatpak fake(R"(for last; do :; done
echo "$last" > "$FAKE_DIR/seen.path")");
  // `temp_dir` is left unset, which makes the adapter fall back on the environment.
  Options options;
  options.program = fake.Program();
  Adapter adapter(storeapi::kScopeUser, &emitter_, nullptr, nullptr, options);
  const char* old = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer be valid after setenv. TMPDIR is changed
  // after the adapter was built, so it has to be read at the time of the call.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", temp_.path().c_str(), 1);
  auto result = adapter.InstallFlatpakref({}, "op", kRef);
  // An unset variable is unset again, not left as an empty string, so later tests see the
  // environment they started with.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(result);
  EXPECT_THAT(testing::ReadFile(fake.Dir() + "/seen.path"), StartsWith(temp_.path() + "/store-"));
  EXPECT_THAT(TempEntries(), IsEmpty());
}

}  // namespace
}  // namespace flatpak
