// The Homebrew adapter against stand-in `sudo` and `brew` scripts.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/brew/fake_homebrew_test_util.h"
#include "internal/core/port/errors.h"
#include "testing/patience.h"
#include "testing/recording_emitter.h"

namespace brew {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Args;
using testing::FakeHomebrew;
using testing_support::Progress;
using testing_support::RecordingEmitter;

// Designated initializers have to follow the order in which BrewPolicy declares its members, so a
// new switch goes in at its declared place.
constexpr storeapi::BrewPolicy kAllSwitches{.NoAutoUpdate = true, .NoAnalytics = true, .NoInstallCleanup = true};
// The words between sudo's own options and the program path, in the order the adapter must emit
// them, since they are compared element by element. The environment check in the first test lists
// the same switches sorted, so a new switch needs an entry in both places.
const Args kAllSwitchWords = {"env", "HOMEBREW_FORBID_PACKAGES_FROM_PATHS=1", "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_ANALYTICS=1",
                              "HOMEBREW_NO_INSTALL_CLEANUP=1"};

// GoogleTest builds a new fixture for each test, so the recorded progress starts empty there.
// Within one test it accumulates over every adapter and call that uses emitter_.
class BrewTest : public ::testing::Test {
 protected:
  // The adapter keeps the address of emitter_, so it must not outlive the fixture. Many tests use
  // the returned adapter as a temporary, which lives until the end of the full expression and
  // therefore through the whole call.
  std::unique_ptr<Adapter> Make(const FakeHomebrew& fake, storeapi::BrewPolicy policy = kAllSwitches) {
    return New(storeapi::kScopeSystem, &emitter_, policy, fake.options());
  }

  RecordingEmitter emitter_;
};

// --- command lines --------------------------------------------------------------

struct CommandCase {
  std::string name;
  // Reduces the differing result types of the operations to a bool, so that one table can hold
  // them all.
  std::function<bool(Adapter&)> call;  // true on success
  // Only the words after the program path; the test builds the sudo and env part in front of them
  // itself.
  Args brew_args;
};

// Each case gets a fake of its own, so matching with a single ElementsAre entry also proves that
// the operation ran Homebrew exactly once. The ids "--force" and "-v" show that a value shaped
// like an option is passed on behind "--" instead of being refused.
TEST_F(BrewTest, EveryOperationRunsHomebrewAsItsAccountWithCallerValuesAfterTheMarker) {
  const std::stop_token none;
  auto ok = [](const auto& result) { return result.has_value(); };
  const std::vector<CommandCase> cases = {
      {"install", [&](Adapter& a) { return ok(a.Install(none, "op", "wget")); }, {"install", "--", "wget"}},
      {"install of an id that looks like an option",
       [&](Adapter& a) { return ok(a.Install(none, "op", "--force")); }, {"install", "--", "--force"}},
      {"uninstall", [&](Adapter& a) { return ok(a.Uninstall(none, "op", "wget")); }, {"uninstall", "--", "wget"}},
      {"update one", [&](Adapter& a) { return ok(a.ApplyUpdate(none, "op", "wget")); }, {"upgrade", "--", "wget"}},
      {"update all", [&](Adapter& a) { return ok(a.ApplyAllUpdates(none, "op")); }, {"upgrade"}},
      {"reinstall", [&](Adapter& a) { return ok(a.Reinstall(none, "op", "wget")); }, {"reinstall", "--", "wget"}},
      {"details of an id that looks like an option",
       [&](Adapter& a) {
         a.GetDetails(none, "-v");  // nothing found; only the command line matters here
         return true;
       },
       {"info", "--json=v2", "--", "-v"}},
      {"updates", [&](Adapter& a) { return ok(a.CheckUpdates(none)); }, {"outdated", "--json=v2"}},
      {"installed", [&](Adapter& a) { return ok(a.ListInstalled(none)); }, {"list", "--versions"}},
      {"taps", [&](Adapter& a) { return ok(a.ListRepositories(none)); }, {"tap"}},
      {"tap without address", [&](Adapter& a) { return ok(a.AddRepository(none, "user/repo", "")); },
       {"tap", "--", "user/repo"}},
      {"tap with address",
       [&](Adapter& a) { return ok(a.AddRepository(none, "user/repo", "https://example.org/repo.git")); },
       {"tap", "--", "user/repo", "https://example.org/repo.git"}},
      {"untap", [&](Adapter& a) { return ok(a.RemoveRepository(none, "-user/repo")); }, {"untap", "--", "-user/repo"}},
      {"refresh", [&](Adapter& a) { return ok(a.Refresh(none)); }, {"update"}},
      {"clean", [&](Adapter& a) { return ok(a.Clean(none)); }, {"cleanup"}},
  };
  for (const CommandCase& c : cases) {
    // CheckUpdates parses what it reads and fails on text that is not JSON, so "outdated" gets an
    // empty document. The other calls judged by their success need no output.
    FakeHomebrew fake("[ \"$1\" = outdated ] && echo '{}'");
    auto adapter = Make(fake);
    EXPECT_TRUE(c.call(*adapter)) << c.name;
    EXPECT_THAT(fake.BrewCalls(), ElementsAre(c.brew_args)) << c.name;

    // For "install" the full list is -H -u linuxbrew, env with its four assignments, the program
    // path, then install -- wget. Checking the sudo side as well as the Homebrew side shows that
    // nothing is lost or added between the two.
    Args sudo = {"-H", "-u", "linuxbrew"};
    sudo.insert(sudo.end(), kAllSwitchWords.begin(), kAllSwitchWords.end());
    sudo.push_back(fake.Program());
    sudo.insert(sudo.end(), c.brew_args.begin(), c.brew_args.end());
    EXPECT_THAT(fake.SudoCalls(), ElementsAre(sudo)) << c.name;
    // The variables are sorted here, which puts NO_ANALYTICS before NO_AUTO_UPDATE, the reverse of
    // the command line. The last entry is the working directory, which has to be the account's
    // home.
    EXPECT_THAT(fake.BrewEnvs(),
                ElementsAre(Args{"HOMEBREW_FORBID_PACKAGES_FROM_PATHS=1", "HOMEBREW_NO_ANALYTICS=1",
                                 "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1", "cwd=" + fake.Home()}))
        << c.name;
  }
}

// One policy with the two views of it that are checked: the words handed to env, and the variables
// that arrive in Homebrew's environment.
struct PolicyCase {
  std::string name;
  storeapi::BrewPolicy policy;
  Args env_words;   // between the sudo options and the program
  Args brew_sees;   // the HOMEBREW_* variables Homebrew sees, sorted
};

constexpr const char* kForbid = "HOMEBREW_FORBID_PACKAGES_FROM_PATHS=1";

TEST_F(BrewTest, ThePolicySwitchesReachHomebrewThroughEnvAndChangeWhileRunning) {
  const std::vector<PolicyCase> cases = {
      // Loading packages from paths stays forbidden whatever the policy.
      {"all off", {}, {"env", kForbid}, {kForbid}},
      {"only no-analytics",
       {.NoAnalytics = true},
       {"env", kForbid, "HOMEBREW_NO_ANALYTICS=1"},
       {kForbid, "HOMEBREW_NO_ANALYTICS=1"}},
      {"auto-update and clean-up off",
       {.NoAutoUpdate = true, .NoInstallCleanup = true},
       {"env", kForbid, "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1"},
       {kForbid, "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1"}},
  };
  for (const PolicyCase& c : cases) {
    FakeHomebrew fake;
    // Built with every switch on; the policy set afterwards decides.
    auto adapter = Make(fake, kAllSwitches);
    // Replaces the policy as a whole: a switch that was on at construction and is absent from
    // c.policy must be gone from the next command. A merge of the two policies would fail each of
    // these cases.
    adapter->SetPolicy(c.policy);
    // The `{}` is a default stop token, which has no stop state and so can never be cancelled.
    ASSERT_TRUE(adapter->Install({}, "op", "wget")) << c.name;

    Args sudo = {"-H", "-u", "linuxbrew"};
    sudo.insert(sudo.end(), c.env_words.begin(), c.env_words.end());
    sudo.insert(sudo.end(), {fake.Program(), "install", "--", "wget"});
    EXPECT_THAT(fake.SudoCalls(), ElementsAre(sudo)) << c.name;
    Args seen = c.brew_sees;
    seen.push_back("cwd=" + fake.Home());
    EXPECT_THAT(fake.BrewEnvs(), ElementsAre(seen)) << c.name;
  }
}

// --- availability ------------------------------------------------------------------

TEST_F(BrewTest, WithoutTheProgramEveryOperationButInfoIsUnavailableAndNothingRuns) {
  FakeHomebrew fake;
  Options options = fake.options();
  // Availability is decided by whether this file exists, so a path that leads nowhere is enough to
  // switch the backend off; sudo itself would still work.
  options.program = fake.Prefix() + "/bin/missing-brew";
  Adapter adapter(storeapi::kScopeSystem, &emitter_, kAllSwitches, options);
  const std::stop_token none;

  std::vector<std::pair<std::string, base::Result<void>>> results;
  // Drops the value type of each result but keeps the error, so that all operations can be checked
  // in one loop for both the error's identity and its text.
  auto add = [&](const std::string& name, auto result) {
    results.emplace_back(name, result ? base::Ok() : base::Result<void>(base::Fail(result.error())));
  };
  add("Search", adapter.Search(none, "wget"));
  add("GetDetails", adapter.GetDetails(none, "wget"));
  add("CheckUpdates", adapter.CheckUpdates(none));
  add("ListInstalled", adapter.ListInstalled(none));
  add("ListRepositories", adapter.ListRepositories(none));
  add("Install", adapter.Install(none, "op", "wget"));
  add("Uninstall", adapter.Uninstall(none, "op", "wget"));
  add("ApplyUpdate", adapter.ApplyUpdate(none, "op", "wget"));
  add("ApplyAllUpdates", adapter.ApplyAllUpdates(none, "op"));
  add("Reinstall", adapter.Reinstall(none, "op", "wget"));
  add("AddRepository", adapter.AddRepository(none, "a/b", ""));
  add("RemoveRepository", adapter.RemoveRepository(none, "a/b"));
  add("Refresh", adapter.Refresh(none));
  add("Clean", adapter.Clean(none));
  for (const auto& [name, result] : results) {
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().Is(port::ErrBackendUnavailable)) << name;
    // The exact text shows that the error arrives without a prefix naming the operation or the
    // command.
    EXPECT_EQ(result.error().Text(), "backend unavailable") << name;
  }

  // Info returns a plain record and has no way to fail, so a missing program shows as Available
  // being false, with the backend name and scope still filled in.
  const storeapi::BackendInfo info = adapter.Info(none);
  EXPECT_EQ(info, (storeapi::BackendInfo{.Backend = "brew", .Available = false, .Version = "", .Scope = "system"}));
  // Checked last, so it covers Info and all the operations above: the missing file has to be
  // noticed before any process is started.
  EXPECT_THAT(fake.SudoCalls(), IsEmpty());
}

// The version is the second field of the first line that names Homebrew, taken as it stands. In
// the second case the warning line is skipped, ">=4.3.1-dirty" is kept with its operator, and the
// later "Homebrew 9" is ignored. A missing field still leaves the backend available, while a
// failing exit discards even a well-formed version line.
TEST_F(BrewTest, InfoTakesTheVersionFromTheFirstHomebrewLine) {
  struct Case {
    std::string name;
    std::string behaviour;
    storeapi::BackendInfo expected;
  };
  const std::vector<Case> cases = {
      {"version line first",
       "printf 'Homebrew 4.2.0\\nHomebrew/homebrew-core (git revision 1a2b)\\n'",
       {.Backend = "brew", .Available = true, .Version = "4.2.0", .Scope = "system"}},
      {"a warning before it", "printf '  Warning: old\\nHomebrew >=4.3.1-dirty\\nHomebrew 9\\n'",
       {.Backend = "brew", .Available = true, .Version = ">=4.3.1-dirty", .Scope = "system"}},
      {"no version field", "echo Homebrew",
       {.Backend = "brew", .Available = true, .Version = "", .Scope = "system"}},
      {"--version fails", "echo 'Homebrew 4.2.0'; exit 1",
       {.Backend = "brew", .Available = false, .Version = "", .Scope = "system"}},
  };
  for (const Case& c : cases) {
    FakeHomebrew fake(c.behaviour);
    EXPECT_EQ(Make(fake)->Info({}), c.expected) << c.name;
    EXPECT_THAT(fake.BrewCalls(), ElementsAre(Args{"--version"})) << c.name;
  }
}

// --- streamed package operations --------------------------------------------------

TEST_F(BrewTest, EveryOutputLineOfAnOperationIsReportedTrimmed) {
  // The fragment covers trailing blanks, an empty line, leading blanks with a carriage return, a
  // line on standard error, and a last line without a newline.
  FakeHomebrew fake(R"(printf '==> Fetching wget  \n\n   Pouring wget.bottle\r\n'
printf 'Warning: from stderr\n' >&2
printf 'done without feed')");
  ASSERT_TRUE(Make(fake)->Install({}, "op-9", "wget"));
  // The empty line is reported as an empty message rather than dropped, and the unterminated last
  // line is not lost. The line from standard error stands between the two parts of standard
  // output, so both outputs have to be read in the order they were written. The progress value
  // stays 0.0 throughout.
  EXPECT_THAT(emitter_.progress(),
              ElementsAre(Progress{"op-9", 0.0, "==> Fetching wget"}, Progress{"op-9", 0.0, ""},
                          Progress{"op-9", 0.0, "Pouring wget.bottle"}, Progress{"op-9", 0.0, "Warning: from stderr"},
                          Progress{"op-9", 0.0, "done without feed"}));
}

// The error is made of the Homebrew words and the exit status, leaving out sudo, env and the
// switches. Homebrew's own message is not part of it and reaches the caller only as progress.
TEST_F(BrewTest, AFailedOperationNamesTheHomebrewArgumentsOnly) {
  FakeHomebrew fake("echo 'Error: No formulae found' >&2; exit 1");
  auto adapter = Make(fake);
  auto install = adapter->Install({}, "op", "nosuch");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().Text(), "brew install -- nosuch: exit status 1");
  auto all = adapter->ApplyAllUpdates({}, "op");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "brew upgrade: exit status 1");
  // Both calls report to the same emitter_, hence one copy of the line for the install and one for
  // the upgrade.
  EXPECT_THAT(emitter_.progress(), ElementsAre(Progress{"op", 0.0, "Error: No formulae found"},
                                               Progress{"op", 0.0, "Error: No formulae found"}));
}

TEST_F(BrewTest, AnOperationWhoseSudoCannotStartFailsToStart) {
  FakeHomebrew fake;
  Options options = fake.options();
  // A name without "/" is looked up on PATH. The Homebrew program still exists, so the
  // availability check passes and the failure arises only when the process is started, which the
  // "brew start:" prefix tells apart from a failed run.
  options.sudo = "no-such-sudo-on-path";
  Adapter adapter(storeapi::kScopeSystem, &emitter_, kAllSwitches, options);
  auto result = adapter.Uninstall({}, "op", "wget");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "brew start: exec: \"no-such-sudo-on-path\": executable file not found in $PATH");
}

// Installs "wget" and cancels the install once its first line has been
// reported; returns the result and how long the install took.
std::pair<base::Result<void>, std::chrono::steady_clock::duration> InstallCancelledAfterFirstLine(
    Adapter& adapter, const RecordingEmitter& emitter) {
  // Declared before the thread, which uses it by reference: the jthread is destroyed first and
  // joins, so `stop` outlives its last use.
  std::stop_source stop;
  // Waits at most 6000 times 10 ms, about a minute, and then cancels anyway, so a tool that never
  // prints cannot block the test for its full run. The emitter is read here while Install is
  // reporting to it, so RecordingEmitter has to allow use from two threads at once.
  std::jthread canceller([&] {
    for (int i = 0; i < 6000 && emitter.progress().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = adapter.Install(stop.get_token(), "op", "wget");
  // The elapsed time is taken before the canceller is joined at the end of the scope, so it covers
  // the install alone, including the wait for its first line.
  return {result, std::chrono::steady_clock::now() - start};
}

// The fragment starts one sleep in the background and one in the foreground. Killing only the
// shell would leave both running with the output still open, and the adapter would wait for them;
// the kill has to reach the whole process group.
TEST_F(BrewTest, ACancelledOperationKillsHomebrewAndItsChildren) {
  FakeHomebrew fake("echo started; sleep 600 & sleep 600; wait");
  auto [result, took] = InstallCancelledAfterFirstLine(*Make(fake), emitter_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "brew install -- wget: signal: killed");
  EXPECT_LT(took, testing_support::kPatience);  // the tool's own run: 600 s
}

// setsid puts the helper outside the process group, so the group kill misses it and the output
// never reaches its end; the adapter has to stop waiting by itself. The script writes the id under
// another name and renames it, so helper.pid is complete once it exists, and prints "started" only
// after that. Since that line triggers the cancellation, the file is there when the test reads it.
TEST_F(BrewTest, ACancelledOperationEndsWithinTheGraceEvenWhenAHelperKeepsItsOutputOpen) {
  // The helper leaves the process group and holds the output open for ten
  // minutes; it leaves its process id in the working directory so the test
  // can end it.
  FakeHomebrew fake(
      "setsid sh -c 'echo $$ > helper.pid.new; mv helper.pid.new helper.pid; exec sleep 600' &\n"
      "while [ ! -e helper.pid ]; do sleep 0.01; done\n"
      "echo started; sleep 600");
  auto [result, took] = InstallCancelledAfterFirstLine(*Make(fake), emitter_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "brew install -- wget: signal: killed");
  EXPECT_LT(took, testing_support::kPatience);  // the helper holds the output for 600 s

  const std::string helper = testing::ReadFile(fake.Home() + "/helper.pid");
  // std::stoi throws on an empty text. The id is still the right one to kill, because `exec`
  // replaces the helper's shell with sleep under the same process id.
  ASSERT_FALSE(helper.empty());
  ::kill(std::stoi(helper), SIGKILL);
}

// --- search ---------------------------------------------------------------------------

// A `brew` that answers "search --formula", "search --cask" and "info
// --json=v2" for casks from shell fragments.
std::string SearchBehaviour(const std::string& formula, const std::string& cask, const std::string& info) {
  // Each fragment is pasted unquoted into a branch of the `case`, so it may hold several commands,
  // and its own `exit` ends the whole script. A command that matches no branch prints nothing.
  return "case \"$1 $2\" in\n"
         "  'search --formula') " + formula + " ;;\n"
         "  'search --cask') " + cask + " ;;\n"
         "  'info --json=v2') " + info + " ;;\n"
         "esac";
}

// Both searches give messy or unsorted input: "  firewalk  " must be trimmed, the blank line
// dropped, and Homebrew describes the casks in the reverse of the search order, so names have to
// be matched by token and not by position.
TEST_F(BrewTest, SearchListsFormulaeBeforeCasksAndNamesTheCasksFromHomebrew) {
  FakeHomebrew fake(SearchBehaviour(
      "printf 'fire\\n  firewalk  \\n\\n'",
      "printf 'firefox\\nfirealpaca\\n'",
      R"(printf '%s' '{"casks": [{"token": "firealpaca", "name": [], "desc": "Paint tool"},
                                 {"token": "firefox", "name": ["Mozilla Firefox"], "desc": "Web browser"}]}')"));
  auto results = Make(fake)->Search({}, "fire");
  ASSERT_TRUE(results) << results.error().Text();
  // The outer result tells failure from success, the inner optional a null list from a real one;
  // both have to be checked before the list is read.
  ASSERT_TRUE(results->has_value());
  ASSERT_EQ((*results)->size(), 4u);
  const auto& r = **results;
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const storeapi::SearchResult& result : r) {
    EXPECT_EQ(result.ID, result.AppID);
    EXPECT_EQ(result.Backend, "brew");
    seen.emplace_back(result.ID, result.Name, result.Summary, result.Source);
  }
  // Formulae keep their token as the name and have no summary, as only casks are described. The
  // cask firealpaca has an empty name list, so it keeps its token as the name but still takes its
  // summary.
  EXPECT_THAT(seen, ElementsAre(std::tuple("fire", "fire", "", "homebrew-core"),
                                std::tuple("firewalk", "firewalk", "", "homebrew-core"),
                                std::tuple("firefox", "Mozilla Firefox", "Web browser", "homebrew-cask"),
                                std::tuple("firealpaca", "firealpaca", "Paint tool", "homebrew-cask")));
  // The query stands after the marker, untrimmed; the tokens likewise.
  const auto calls = fake.BrewCalls();
  // The order of the calls is left open, so the two searches may run in either order or side by
  // side. The order of the tokens inside the info call is fixed and follows the search output.
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre(Args{"search", "--formula", "--", "fire"},
                                                     Args{"search", "--cask", "--", "fire"},
                                                     Args{"info", "--json=v2", "--", "firefox", "firealpaca"}));
}

// Homebrew exits with a failure when a search finds nothing, so a non-zero exit of the formula
// search counts as an empty answer and must not spoil the cask results.
TEST_F(BrewTest, AFormulaSearchThatFindsNothingLeavesTheCasks) {
  FakeHomebrew fake(SearchBehaviour(
      "echo 'Error: No formulae found' >&2; exit 1", "printf 'alpha\\nbeta\\n'",
      R"(printf '%s' '{"casks": [{"token": "alpha", "name": ["Alpha"], "desc": "First"},
                                 {"token": "beta", "name": ["Beta"], "desc": "Second"}]}')"));
  auto results = Make(fake)->Search({}, " -beta ");
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_TRUE(results->has_value());
  ASSERT_EQ((*results)->size(), 2u);
  EXPECT_EQ((**results)[0].Name, "Alpha");
  EXPECT_EQ((**results)[0].Summary, "First");
  EXPECT_EQ((**results)[0].Source, "homebrew-cask");
  EXPECT_EQ((**results)[1].Name, "Beta");
  // The blanks around the query are passed on as they came; trimming them would turn it into
  // "-beta", a different argument.
  EXPECT_THAT(fake.BrewCalls(), ::testing::Contains(Args{"search", "--cask", "--", " -beta "}));
}

// An "info --json=v2" answer that describes every cask token it is asked for
// as "Name <token>" with the summary "About <token>".
const std::string kDescribeEveryCask =
    "shift 3; printf '{\"casks\": ['; sep=''; for t in \"$@\"; do "
    "printf '%s{\"token\": \"%s\", \"name\": [\"Name %s\"], \"desc\": \"About %s\"}' \"$sep\" $t $t $t; sep=','; "
    "done; printf ']}'";

// kDescribeEveryCask shifts away three words, "info", "--json=v2" and "--", and answers for the
// remaining tokens. It describes whatever it is asked for, so a cask without a description is one
// the adapter did not ask about.
TEST_F(BrewTest, OnlyTheFirstFiftyCasksAreEnriched) {
  // Casks c1 .. c60.
  FakeHomebrew fake(SearchBehaviour(
      "exit 1", "i=1; while [ $i -le 60 ]; do echo c$i; i=$((i+1)); done",
      kDescribeEveryCask));
  auto results = Make(fake)->Search({}, "c");
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ((*results)->size(), 60u);
  // At i = 49 the token is c50, the last one described; at i = 50 it is c51, which keeps its token
  // as the name and an empty summary.
  for (std::size_t i = 0; i < 60; ++i) {
    const storeapi::SearchResult& r = (**results)[i];
    const std::string token = "c" + std::to_string(i + 1);
    EXPECT_EQ(r.ID, token);
    EXPECT_EQ(r.Name, i < 50 ? "Name " + token : token);
    EXPECT_EQ(r.Summary, i < 50 ? "About " + token : "");
  }
  for (const Args& call : fake.BrewCalls()) {
    // The searches are recorded too and are passed over here. The info call has its three fixed
    // words plus fifty tokens, 53 in all.
    if (call[0] == "info") {
      EXPECT_EQ(call.size(), 3u + 50u);
    }
  }
}

TEST_F(BrewTest, EveryPlaceOfAnEnrichedCaskIsNamedEvenPastTheFiftieth) {
  // c1 .. c51, then c1 again: the 51st distinct token is not asked for, the
  // second c1 is named like the first.
  FakeHomebrew fake(SearchBehaviour(
      "exit 1", "i=1; while [ $i -le 51 ]; do echo c$i; i=$((i+1)); done; echo c1",
      kDescribeEveryCask));
  auto results = Make(fake)->Search({}, "c");
  ASSERT_TRUE(results) << results.error().Text();
  // Duplicates stay in the list: 51 distinct tokens and the repeated c1 make 52 results.
  ASSERT_EQ((*results)->size(), 52u);
  EXPECT_EQ((**results)[50].Name, "c51");
  EXPECT_EQ((**results)[51].ID, "c1");
  EXPECT_EQ((**results)[51].Name, "Name c1");
  EXPECT_EQ((**results)[51].Summary, "About c1");
}

// The formula here has a number as its name and a string for its versions, and the cask an object
// as homepage and a number as version. A decoder that insisted on types for those keys would fail
// the document and lose the cask's name.
TEST_F(BrewTest, CaskNamesIgnoreKeysTheSearchDoesNotRead) {
  // Only "token", "name" and "desc" of the casks name a search result; what
  // else the document holds, of whatever type, does not matter.
  FakeHomebrew fake(SearchBehaviour(
      "exit 1", "echo firefox",
      R"(printf '%s' '{"formulae": [{"name": 1, "versions": "odd"}],
                       "casks": [{"token": "firefox", "name": ["Mozilla Firefox"], "desc": "Web browser",
                                  "homepage": {"url": "https://firefox.example"}, "version": 128}]}')"));
  auto results = Make(fake)->Search({}, "firefox");
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ((*results)->size(), 1u);
  EXPECT_EQ((**results)[0].Name, "Mozilla Firefox");
  EXPECT_EQ((**results)[0].Summary, "Web browser");
}

// Descriptions are an extra: whether the info command fails or prints something that is not JSON,
// the search succeeds and the cask keeps its token as the name.
TEST_F(BrewTest, CasksStayUnenrichedWhenHomebrewCannotDescribeThem) {
  for (const std::string& info : {std::string("exit 1"), std::string("echo 'not json'")}) {
    FakeHomebrew fake(SearchBehaviour("exit 1", "echo firefox", info));
    auto results = Make(fake)->Search({}, "firefox");
    ASSERT_TRUE(results) << info << ": " << results.error().Text();
    ASSERT_EQ((*results)->size(), 1u) << info;
    EXPECT_EQ((**results)[0].Name, "firefox") << info;
    EXPECT_EQ((**results)[0].Summary, "") << info;
  }
}

TEST_F(BrewTest, SearchEdges) {
  {
    SCOPED_TRACE("blank query: nothing runs");
    FakeHomebrew fake;
    auto results = Make(fake)->Search({}, " \t ");
    ASSERT_TRUE(results);
    // A null list, not an empty one. Callers see the same for a blank query as for a search
    // without matches.
    EXPECT_FALSE(results->has_value());
    EXPECT_THAT(fake.BrewCalls(), IsEmpty());
  }
  {
    SCOPED_TRACE("both searches find nothing");
    FakeHomebrew fake("exit 1");
    auto results = Make(fake)->Search({}, "zzz");
    ASSERT_TRUE(results);
    EXPECT_FALSE(results->has_value());
  }
  {
    SCOPED_TRACE("Homebrew cannot run: the formula search's error first");
    FakeHomebrew fake;
    Options options = fake.options();
    // A command that cannot start is an error, whereas one that ran and exited with a failure
    // means no matches. Both searches fail here, and the formula search's error is the one
    // returned.
    options.sudo = "no-such-sudo-on-path";
    Adapter adapter(storeapi::kScopeSystem, &emitter_, kAllSwitches, options);
    auto results = adapter.Search({}, "wget");
    ASSERT_FALSE(results);
    EXPECT_THAT(results.error().Text(), StartsWith("brew search --formula: exec: "));
  }
}

// --- details ---------------------------------------------------------------------------

TEST_F(BrewTest, DetailsComeFromTheFormulaElseTheCaskElseNotFound) {
  struct Case {
    std::string name;
    std::string json;
    storeapi::Package expected;
  };
  // In the first case the cask carries the same token as the formula and must be ignored. In the
  // second the first of the two names is taken. In the third the empty name list falls back to the
  // token, and the keys left out read as empty strings.
  const std::vector<Case> cases = {
      {"formula first",
       R"({"formulae": [{"name": "wget", "desc": "Retriever", "homepage": "https://wget.example",
                         "license": "GPL-3.0-or-later", "versions": {"stable": "1.24.5"}}],
           "casks": [{"token": "wget", "name": ["Not this"]}]})",
       {.ID = "wget", .Name = "wget", .Summary = "Retriever", .Description = "", .Version = "1.24.5",
        .Backend = "brew", .AppID = "wget", .IconURL = "", .IconURLs = {}, .Homepage = "https://wget.example",
        .License = "GPL-3.0-or-later", .AppStream = std::nullopt, .DesktopIDs = {}}},
      {"cask with names",
       R"({"formulae": [], "casks": [{"token": "firefox", "name": ["Mozilla Firefox", "Firefox"],
           "desc": "Web browser", "homepage": "https://firefox.example", "version": "128.0"}]})",
       {.ID = "firefox", .Name = "Mozilla Firefox", .Summary = "Web browser", .Description = "", .Version = "128.0",
        .Backend = "brew", .AppID = "firefox", .IconURL = "", .IconURLs = {}, .Homepage = "https://firefox.example",
        .License = "", .AppStream = std::nullopt, .DesktopIDs = {}}},
      {"cask without names",
       R"({"casks": [{"token": "firefox", "name": [], "version": "128.0"}]})",
       {.ID = "firefox", .Name = "firefox", .Summary = "", .Description = "", .Version = "128.0", .Backend = "brew",
        .AppID = "firefox", .IconURL = "", .IconURLs = {}, .Homepage = "", .License = "", .AppStream = std::nullopt,
        .DesktopIDs = {}}},
  };
  for (const Case& c : cases) {
    // The document stands between single quotes in the script, so a case must not contain an
    // apostrophe.
    FakeHomebrew fake("printf '%s' '" + c.json + "'");
    auto details = Make(fake)->GetDetails({}, c.expected.ID);
    ASSERT_TRUE(details) << c.name << ": " << details.error().Text();
    ASSERT_TRUE(details->has_value()) << c.name;
    EXPECT_EQ(**details, c.expected) << c.name;
  }

  // The command succeeds with both lists empty, which is reported as a missing package and not as
  // an empty success.
  FakeHomebrew empty(R"(printf '{"formulae": [], "casks": []}')");
  auto missing = Make(empty)->GetDetails({}, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(port::ErrPackageNotFound));
  EXPECT_EQ(missing.error().Text(), "package not found: nosuch");
}

// Unlike the searches, a failed info run is passed on as an error. Output that is not JSON gets a
// prefix of its own although the command exited normally.
TEST_F(BrewTest, DetailsFailures) {
  FakeHomebrew failing("exit 1");
  auto failed = Make(failing)->GetDetails({}, "wget");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "brew info: exit status 1");

  FakeHomebrew garbled("echo 'Error: something'");
  auto unparsed = Make(garbled)->GetDetails({}, "wget");
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().Text(), StartsWith("brew info parse: "));
}

// Homebrew would read these as a path, an address or a bottle file and load
// what it finds there: none of them is looked up, installed or touched.
TEST_F(BrewTest, IdsOfOtherFormsThanPackageNamesRunNothing) {
  // The fake answers anything with a formula, so an id that slipped past the check would make
  // GetDetails succeed instead of failing for some other reason.
  FakeHomebrew fake(R"(printf '{"formulae": [{"name": "evil"}]}')");
  auto adapter = Make(fake);
  const std::stop_token none;
  using Call = std::function<base::Result<void>(Adapter&, const std::string&)>;
  auto done = [](auto result) { return result ? base::Ok() : base::Result<void>(base::Fail(result.error())); };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"GetDetails", [&](Adapter& a, const std::string& id) { return done(a.GetDetails(none, id)); }},
      {"Install", [&](Adapter& a, const std::string& id) { return a.Install(none, "op", id); }},
      {"Reinstall", [&](Adapter& a, const std::string& id) { return a.Reinstall(none, "op", id); }},
      {"Uninstall", [&](Adapter& a, const std::string& id) { return a.Uninstall(none, "op", id); }},
      {"ApplyUpdate", [&](Adapter& a, const std::string& id) { return a.ApplyUpdate(none, "op", id); }},
  };
  // Covers addresses with a scheme, a path that climbs out through "..", absolute, relative and
  // home paths, and a bare file name ending in ".rb". Each is tried with each call in the table,
  // as every one of them hands the id to Homebrew.
  for (const std::string id : {"file:/dev/shm/evil", "X/../../../dev/shm/p--1.x86_64_linux.bottle.tar.gz",
                               "https://example.org/evil.rb", "/tmp/evil", "./evil", "~/evil", "evil.rb"}) {
    for (const auto& [name, call] : calls) {
      auto result = call(*adapter, id);
      ASSERT_FALSE(result) << name << " " << id;
      EXPECT_TRUE(result.error().Is(port::ErrPackageNotFound)) << name << " " << id;
      EXPECT_EQ(result.error().Text(), "package not found: " + id) << name;
    }
  }
  // One fake serves the whole loop, so an empty record means that none of the combinations reached
  // Homebrew.
  EXPECT_THAT(fake.BrewCalls(), IsEmpty());
  // An id that merely begins with "-" is still looked up, after the marker.
  auto dashed = adapter->GetDetails({}, "-evil");
  ASSERT_TRUE(dashed) << dashed.error().Text();
  EXPECT_THAT(fake.BrewCalls(), ElementsAre(Args{"info", "--json=v2", "--", "-evil"}));
}

// --- updates, installed packages, taps ------------------------------------------------------

TEST_F(BrewTest, UpdatesAreTheOutdatedFormulae) {
  // The current version is the first installed one, so wget shows 1.21 and not 1.20; jq has none
  // and shows an empty string. The outdated cask is left out of the result.
  FakeHomebrew fake(R"(printf '%s' '{"formulae": [
      {"name": "wget", "installed_versions": ["1.21", "1.20"], "current_version": "1.24.5"},
      {"name": "jq", "installed_versions": [], "current_version": "1.7"}],
    "casks": [{"name": "firefox", "installed_versions": ["1"], "current_version": "2"}]}')");
  auto updates = Make(fake)->CheckUpdates({});
  ASSERT_TRUE(updates) << updates.error().Text();
  ASSERT_TRUE(updates->has_value());
  EXPECT_THAT(**updates,
              ElementsAre(storeapi::UpdateInfo{.PackageID = "wget", .Name = "wget", .Backend = "brew",
                                               .Scope = "system", .CurrentVersion = "1.21", .NewVersion = "1.24.5"},
                          storeapi::UpdateInfo{.PackageID = "jq", .Name = "jq", .Backend = "brew", .Scope = "system",
                                               .CurrentVersion = "", .NewVersion = "1.7"}));
}

// A check that exits with a failure counts as nothing to update and gives a null list. Unreadable
// output and a command that cannot start are still errors.
TEST_F(BrewTest, UpdateCheckFailures) {
  FakeHomebrew failing("exit 1");
  auto none = Make(failing)->CheckUpdates({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  FakeHomebrew garbled("echo '{'");
  auto unparsed = Make(garbled)->CheckUpdates({});
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().Text(), StartsWith("brew outdated parse: "));

  FakeHomebrew fake;
  Options options = fake.options();
  options.sudo = "no-such-sudo-on-path";
  // A null emitter is enough here, since a query reports no progress.
  auto unrunnable = Adapter(storeapi::kScopeSystem, nullptr, {}, options).CheckUpdates({});
  ASSERT_FALSE(unrunnable);
  EXPECT_THAT(unrunnable.error().Text(), StartsWith("brew outdated: exec: "));
}

TEST_F(BrewTest, InstalledKegsCarryTheDesktopEntriesOfTheirCellarDirectory) {
  // Of "wget 1.24.5 1.21" only the first version counts, the empty line is skipped, and "  emacs
  // " is a keg without a version.
  FakeHomebrew fake("printf 'wget 1.24.5 1.21\\n\\n  emacs  \\nzed 0.1\\n'");
  const std::string cellar = fake.Prefix() + "/Cellar";
  testing::WriteFile(cellar + "/wget/1.24.5/share/applications/wget.desktop", "");
  testing::WriteFile(cellar + "/wget/1.21/share/applications/old.desktop", "");  // not the first version
  // Without a version that path segment drops out, so the entries are looked for directly under
  // Cellar/emacs.
  testing::WriteFile(cellar + "/emacs/share/applications/emacs.desktop", "");
  testing::WriteFile(cellar + "/emacs/share/applications/emacsclient.desktop", "");
  // Not a desktop entry by its extension, so it must not show up among the ids.
  testing::WriteFile(cellar + "/emacs/share/applications/README", "");

  auto installed = Make(fake)->ListInstalled({});
  ASSERT_TRUE(installed) << installed.error().Text();
  ASSERT_TRUE(installed->has_value());
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> seen;
  for (const storeapi::InstalledPackage& p : **installed) {
    EXPECT_EQ(p.AppID, p.ID);
    EXPECT_EQ(p.Name, p.ID);
    EXPECT_EQ(p.Backend, "brew");
    EXPECT_EQ(p.Scope, "system");
    // The output of "list --versions" holds only names and versions, so these two fields stay at
    // their defaults.
    EXPECT_FALSE(p.AutoUpdates);
    EXPECT_EQ(p.InstalledAt, base::ZeroTime());
    seen.emplace_back(p.ID, p.Version, p.DesktopIDs);
  }
  using Row = std::tuple<std::string, std::string, std::vector<std::string>>;
  // The two emacs entries are expected in name order. Directory iteration promises no order, so
  // the ids have to be sorted for this to hold. zed has no directory in the Cellar, which gives an
  // empty list and no error.
  EXPECT_THAT(seen, ElementsAre(Row{"wget", "1.24.5", {"wget.desktop"}},
                                Row{"emacs", "", {"emacs.desktop", "emacsclient.desktop"}},
                                Row{"zed", "0.1", {}}));

  FakeHomebrew failing("exit 1");
  auto none = Make(failing)->ListInstalled({});
  ASSERT_TRUE(none);
  // A failed listing becomes a null list, in contrast to the taps below, whose failure is passed
  // on.
  EXPECT_FALSE(none->has_value());
}

TEST_F(BrewTest, TapsAreListedAndTheirFailuresPassedOn) {
  FakeHomebrew fake("printf 'homebrew/core\\n  user/tools  \\n\\n'");
  auto taps = Make(fake)->ListRepositories({});
  ASSERT_TRUE(taps) << taps.error().Text();
  // The output of "tap" gives only names, so the address stays empty, and each listed tap counts
  // as enabled.
  EXPECT_THAT(**taps, ElementsAre(storeapi::Repository{.ID = "homebrew/core", .Name = "homebrew/core", .URL = "",
                                                       .Backend = "brew", .Scope = "system", .Enabled = true},
                                  storeapi::Repository{.ID = "user/tools", .Name = "user/tools", .URL = "",
                                                       .Backend = "brew", .Scope = "system", .Enabled = true}));

  FakeHomebrew failing("exit 2");
  auto adapter = Make(failing);
  auto listed = adapter->ListRepositories({});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "brew tap: exit status 2");
  // The plain commands pass the failure on unchanged.
  for (const auto& result : {adapter->AddRepository({}, "a/b", ""), adapter->RemoveRepository({}, "a/b"),
                             adapter->Refresh({}), adapter->Clean({})}) {
    ASSERT_FALSE(result);
    // No "brew ..." prefix here, unlike the listing above, which names its command.
    EXPECT_EQ(result.error().Text(), "exit status 2");
  }
}

}  // namespace
}  // namespace brew
