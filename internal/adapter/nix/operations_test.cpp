// Profile operations, the registry, refresh and clean-up against the stand-in `nix`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/nix_test_util.h"
#include "testing/patience.h"

namespace nix {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::RecordingEmitter;
using testing::TempHome;
using testing_support::FakeNix;
using testing_support::NixReply;
using Strings = std::vector<std::string>;

// Expected at the front of the command lines that go through Args, so the case table below can
// leave it out.
const Strings kFeatures = {"--extra-experimental-features", "nix-command flakes"};

Strings WithFeatures(Strings args) {
  Strings all = kFeatures;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

class OperationsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Adapter> Make(storeapi::NixPolicy policy = {}, storeapi::Scope scope = storeapi::kScopeUser) {
    auto adapter = New(scope, &emitter_, db_.get(), &log_.logger, std::move(policy), testing::FakeOptions(fake_, home_));
    // Forgets whatever building the adapter may have run, so a test counts only the calls of its
    // own operations. Replies set with On before Make are still expected to apply afterwards.
    fake_.ClearCalls();
    return adapter;
  }
  // Must run before Make, which passes db_.get() to the adapter; without it the adapter gets a
  // null database. A failed ASSERT_TRUE here leaves only this helper, not the test that called it.
  void OpenDatabase() {
    auto db = storage::Open(home_.path() + "/state.db");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }
  std::vector<Strings> CallArgs() const {
    std::vector<Strings> calls;
    for (const auto& call : fake_.Calls()) calls.push_back(call.args);
    return calls;
  }
  Strings Messages() const {
    Strings messages;
    for (const auto& p : emitter_.progress()) messages.push_back(p.message);
    return messages;
  }

  FakeNix fake_;
  TempHome home_;
  RecordingEmitter emitter_;
  testing::LogLines log_;
  // Declared after home_ and so destroyed before it: the database is released before the directory
  // holding state.db is deleted.
  std::unique_ptr<storage::Database> db_;
};

struct OperationCase {
  std::string name;
  std::function<base::Result<void>(Adapter&)> call;
  // One entry per run of the tool, in order; Reinstall has two. An empty list would mean that nix
  // must not be started.
  std::vector<Strings> calls;  // after the features option
};

class OperationCommandTest : public OperationsTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(OperationCommandTest, RunsItsCommandLines) {
  auto adapter = Make();
  ASSERT_TRUE(GetParam().call(*adapter));
  std::vector<Strings> expected;
  for (const Strings& args : GetParam().calls) expected.push_back(WithFeatures(args));
  EXPECT_THAT(CallArgs(), ElementsAreArray(expected));
}

// A default-constructed token has no stop state, so it can never report a stop request; operations
// given it run to their end.
const std::stop_token kNone;

// The ids -b, --all and -x look like options on purpose. Installs rely on the nixpkgs# prefix to
// disarm them, the other commands on the -- marker, which the empty batch shows is absent when no
// operand follows. Refresh expects a single call because this fixture has no database, so the
// metadata step ends before listing the profile.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationCommandTest,
    ::testing::Values(
        OperationCase{"Install", [](Adapter& a) { return a.Install(kNone, "op", "hello"); },
                      {{"profile", "add", "nixpkgs#hello"}}},
        OperationCase{"InstallBatch", [](Adapter& a) { return a.InstallBatch(kNone, "op", {"a", "-b"}); },
                      {{"profile", "add", "nixpkgs#a", "nixpkgs#-b"}}},
        OperationCase{"Uninstall", [](Adapter& a) { return a.Uninstall(kNone, "op", "--all"); },
                      {{"profile", "remove", "--", "--all"}}},
        OperationCase{"UninstallBatch", [](Adapter& a) { return a.UninstallBatch(kNone, "op", {"a", "b"}); },
                      {{"profile", "remove", "--", "a", "b"}}},
        OperationCase{"UninstallEmptyBatch", [](Adapter& a) { return a.UninstallBatch(kNone, "op", {}); },
                      {{"profile", "remove"}}},
        OperationCase{"ApplyUpdate", [](Adapter& a) { return a.ApplyUpdate(kNone, "op", "hello"); },
                      {{"profile", "upgrade", "--", "hello"}}},
        OperationCase{"ApplyUpdateBatch", [](Adapter& a) { return a.ApplyUpdateBatch(kNone, "op", {"a", "b"}); },
                      {{"profile", "upgrade", "--", "a", "b"}}},
        OperationCase{"ApplyAllUpdates", [](Adapter& a) { return a.ApplyAllUpdates(kNone, "op"); },
                      {{"profile", "upgrade", "--all"}}},
        OperationCase{"Reinstall", [](Adapter& a) { return a.Reinstall(kNone, "op", "hello"); },
                      {{"profile", "remove", "--", "hello"}, {"profile", "add", "nixpkgs#hello"}}},
        OperationCase{"AddRepository", [](Adapter& a) { return a.AddRepository(kNone, "-x", "github:me/x"); },
                      {{"registry", "add", "--", "-x", "github:me/x"}}},
        OperationCase{"RemoveRepository", [](Adapter& a) { return a.RemoveRepository(kNone, "mine"); },
                      {{"registry", "remove", "--", "mine"}}},
        OperationCase{"Clean", [](Adapter& a) { return a.Clean(kNone); }, {{"store", "gc"}}},
        OperationCase{"Refresh", [](Adapter& a) { return a.Refresh(kNone); },
                      {{"flake", "update", "--flake", "flake:nixpkgs"}}}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

// The default policy and user scope add no options in the cases above. Here the system profile and
// --impure must stand between the verb and the package, and NIXPKGS_CONFIG must name the system
// file instead of the one in the home directory.
TEST_F(OperationsTest, SystemScopeAndPolicyReachTheTool) {
  storeapi::NixPolicy policy;
  policy.AllowUnfree = true;
  auto adapter = Make(policy, storeapi::kScopeSystem);
  ASSERT_TRUE(adapter->Install(kNone, "op", "hello"));
  const auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args, ElementsAreArray(WithFeatures({"profile", "add", "--profile",
                                                            "/nix/var/nix/profiles/default", "--impure",
                                                            "nixpkgs#hello"})));
  EXPECT_THAT(calls[0].env, ElementsAre("NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_CONFIG=" + home_.SystemConfig()));
}

TEST_F(OperationsTest, PolicyVariablesReplaceTheDaemonsOwn) {
  // Were the addition appended instead, the daemon's own value would win.
  ::setenv("NIXPKGS_ALLOW_UNFREE", "0", 1);
  ::setenv("NIXPKGS_CONFIG", "/elsewhere/config.nix", 1);
  storeapi::NixPolicy policy;
  policy.AllowUnfree = true;
  auto adapter = Make(policy);
  // The result is kept and checked only after both variables are unset, because a failing
  // ASSERT_TRUE leaves the test at once and would let them leak into later tests of the same
  // process.
  const auto ran = adapter->Install(kNone, "op", "hello");
  ::unsetenv("NIXPKGS_ALLOW_UNFREE");
  ::unsetenv("NIXPKGS_CONFIG");
  ASSERT_TRUE(ran);
  EXPECT_THAT(fake_.Calls().at(0).env,
              ElementsAre("NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_CONFIG=" + home_.UserConfig()));
}

TEST_F(OperationsTest, EveryOutputLineIsProgress) {
  // Covers the odd shapes of a line: a carriage return, surrounding blanks, an empty line, a line
  // on stderr and a last one without a newline. They must arrive trimmed, in the order written,
  // and the empty one still counts as a message.
  fake_.On("profile-add", NixReply{.script = "printf 'copying\\r\\n  path  \\n\\n' ; echo oops >&2; printf 'last'"});
  ASSERT_TRUE(Make()->Install(kNone, "op-1", "hello"));
  EXPECT_THAT(Messages(), ElementsAre("copying", "path", "", "oops", "last"));
  for (const auto& p : emitter_.progress()) {
    EXPECT_EQ(p.op_id, "op-1");
    EXPECT_EQ(p.fraction, 0.0);
  }
}

TEST_F(OperationsTest, ALicenceRefusalBecomesALicenceError) {
  fake_.On("profile-add", NixReply{
                              .out = "error: Package 'vscode-1.85.0' has an unfree license, refusing to evaluate.\n"
                                     "  {\n    vscode.acceptLicense = true;\n  }\n",
                              .exit = 1});
  auto r = Make()->Install(kNone, "op", "vscode");
  ASSERT_FALSE(r);
  const auto* licence = r.error().As<storeapi::LicenseAcceptanceError>();
  ASSERT_NE(licence, nullptr);
  // The name expected is the one on the acceptLicense line, vscode, not the versioned
  // vscode-1.85.0 of the error line.
  EXPECT_THAT(licence->Packages, ElementsAre("vscode"));
  EXPECT_EQ(r.error().Text(), "nix: license acceptance required for: vscode");
}

TEST_F(OperationsTest, OtherFailuresAreSummarised) {
  auto adapter = Make();
  // Two error lines are joined with "; " and the plain "building" line is dropped. The text in
  // front is the command as shown to people, without the features option.
  fake_.On("profile-add", NixReply{.out = "building\nerror: first\n   error: second\n", .exit = 1});
  auto summarised = adapter->Install(kNone, "op", "hello");
  ASSERT_FALSE(summarised);
  EXPECT_EQ(summarised.error().Text(), "nix profile add nixpkgs#hello: first; second");

  // With no output there is nothing to summarise, so the runner's error must come through
  // unchanged and still be found as an ExitError. Its text shows the command without the --
  // marker.
  fake_.On("profile-remove", NixReply{.exit = 3});
  auto bare = adapter->Uninstall(kNone, "op", "hello");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "nix profile remove hello: exit status 3");
  EXPECT_NE(bare.error().As<platform::ExitError>(), nullptr);
}

// The 40 filler lines are 1000 digits and a newline each, 40040 bytes in all, which is more than
// the 32768 kept. Were the accept line still there, the failure would turn into a licence error.
TEST_F(OperationsTest, OnlyTheLast32KiBCountButEveryLineIsReported) {
  // The accept line scrolls out of the kept tail; the last error stays.
  fake_.On("profile-add", NixReply{.script = "echo '  early.acceptLicense = true;'\n"
                                             "i=0; while [ $i -lt 40 ]; do printf '%01000d\\n' $i; i=$((i+1)); done\n"
                                             "echo 'error: final words'; exit 1"});
  auto r = Make()->Install(kNone, "op", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<storeapi::LicenseAcceptanceError>(), nullptr);
  EXPECT_EQ(r.error().Text(), "nix profile add nixpkgs#x: final words");
  // One accept line, 40 filler lines and the final error make 42; the limit on the tail must not
  // thin out progress.
  EXPECT_EQ(emitter_.progress().size(), 42u);
}

// The long line has 1100000 bytes, above the limit of 1048576, and is not reported even in part.
// The 4000000 bytes after it are more than a pipe normally holds, so a runner that stopped
// draining would leave the tool blocked on its write.
TEST_F(OperationsTest, ALineOverOneMiBEndsTheReadingButNotTheTool) {
  // The tool goes on writing after the long line; its output is drained, so
  // it ends and its failure is reported from what was read before.
  fake_.On("profile-add", NixReply{.script = "echo 'error: before'\n"
                                             "head -c 1100000 /dev/zero | tr '\\0' x; echo\n"
                                             "head -c 4000000 /dev/zero | tr '\\0' y; echo; exit 1"});
  const auto start = std::chrono::steady_clock::now();
  auto r = Make()->Install(kNone, "op", "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nix profile add nixpkgs#x: before");
  EXPECT_THAT(Messages(), ElementsAre("error: before"));
}

// The missing add call matters as much as the error: the reinstall must not go on after a removal
// that failed.
TEST_F(OperationsTest, AFailedRemovalStopsTheReinstall) {
  fake_.On("profile-remove", NixReply{.out = "error: not installed", .exit = 1});
  auto r = Make()->Reinstall(kNone, "op", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nix profile remove hello: not installed");
  EXPECT_THAT(fake_.CallsOf("profile-add"), IsEmpty());
}

// True when the process has no stat file any more or is a zombie, which is dead but not yet reaped
// by its parent.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold spaces or a ")", so the search runs
  // from the end. In "123 (sh) Z 1" the last ")" is at index 7 and the state letter at index 9.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(OperationsTest, CancellationKillsTheToolWithItsChildren) {
  // The pid is written before "started" is printed, so once progress appears the file is there to
  // read. The sleep outlives the test's patience unless it is killed, and wait keeps the tool
  // itself running meanwhile.
  fake_.On("profile-add", NixReply{.script = "sleep 600 & echo $! > \"$FAKE_DIR/grandchild\"; echo started; wait"});
  auto adapter = Make();
  std::stop_source source;
  std::thread canceller([&] {
    // Cancels only once the tool has shown a line, so the stop hits a running process. The wait is
    // bounded at 2400 steps of 25 ms, about 60 seconds, after which the stop is requested anyway
    // and the join below cannot hang on it.
    for (int i = 0; i < 2400 && emitter_.progress().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = adapter->Install(source.get_token(), "op", "hello");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("nix profile add nixpkgs#hello: "));
  const pid_t grandchild = std::stoi(testing::ReadFile(fake_.Dir() + "/grandchild"));
  bool gone = false;
  // The grandchild may take a moment to disappear after Install returns, so it is polled for up to
  // 3000 steps of 20 ms, again about 60 seconds.
  for (int i = 0; i < 3000 && !(gone = ProcessGone(grandchild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);

  // A cancellation that comes first starts nothing.
  fake_.ClearCalls();
  auto early = adapter->Install(source.get_token(), "op", "hello");
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Text(), StartsWith("nix start: "));
  EXPECT_THAT(fake_.Calls(), IsEmpty());
}

// Also runs the adapter with neither database nor logger. Refresh still succeeds because it
// swallows its failures, while Clean hands the start error back.
TEST_F(OperationsTest, AMissingToolCannotStart) {
  Options options = testing::FakeOptions(fake_, home_);
  options.program = home_.path() + "/no-nix";
  auto adapter = New(storeapi::kScopeUser, &emitter_, nullptr, nullptr, {}, options);
  auto r = adapter->Install(kNone, "op", "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("nix start: "));
  EXPECT_TRUE(adapter->Refresh(kNone));
  EXPECT_FALSE(adapter->Clean(kNone));
}

TEST_F(OperationsTest, RegistryListing) {
  // The system line has only two fields and must be skipped, as must the blank one. Both
  // repositories are expected with scope "user", although the first is listed as global, and the
  // space in "my flake" must survive.
  fake_.On("registry-list", NixReply{.out = "global flake:nixpkgs github:NixOS/nixpkgs/nixpkgs-unstable\n"
                                            "user   flake:mine path:/home/me/my flake\n"
                                            "system flake:short\n\n"});
  auto repositories = Make()->ListRepositories(kNone);
  ASSERT_TRUE(repositories) << repositories.error().Text();
  ASSERT_TRUE(repositories->has_value());
  EXPECT_THAT(**repositories,
              ElementsAre(storeapi::Repository{"nixpkgs", "nixpkgs", "github:NixOS/nixpkgs/nixpkgs-unstable", "nix",
                                               "user", true},
                          storeapi::Repository{"mine", "mine", "path:/home/me/my flake", "nix", "user", true}));

  fake_.On("registry-list", NixReply{.exit = 1});
  auto failed = Make()->ListRepositories(kNone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "nix registry list: exit status 1");

  fake_.On("registry-add", NixReply{.exit = 2});
  auto add = Make()->AddRepository(kNone, "x", "y");
  ASSERT_FALSE(add);
  // Unlike the listing, adding a repository puts no command name in front of the error.
  EXPECT_EQ(add.error().Text(), "exit status 2");
}

TEST_F(OperationsTest, RefreshEvaluatesEachInstalledFlakeAndAlwaysSucceeds) {
  OpenDatabase();
  fake_.On("flake-update", NixReply{.exit = 1});
  // Elements a and c share a URL, b has one of its own and d has none, so two evaluations are
  // expected. The bad flake sorts before the good one, which proves that a failed evaluation does
  // not stop those after it.
  fake_.On("profile-list",
           NixReply{.out = json{{"elements",
                                 {{"a", {{"attrPath", "legacyPackages.x86_64-linux.a"}, {"url", "github:o/good/1"}}},
                                  {"b", {{"attrPath", "legacyPackages.x86_64-linux.b"}, {"url", "github:o/bad/2"}}},
                                  {"c", {{"attrPath", "legacyPackages.x86_64-linux.c"}, {"url", "github:o/good/1"}}},
                                  {"d", {{"attrPath", "legacyPackages.x86_64-linux.d"}}}}}}
                               .dump()});
  fake_.On("eval", NixReply{.script = R"(case "$*" in
  *o/bad*) echo "error: cannot evaluate" >&2; exit 1 ;;
  *) echo '{"a": {"description": "A"}, "c": null}'; exit 0 ;;
esac)"});
  auto adapter = Make();
  ASSERT_TRUE(adapter->Refresh(kNone));
  EXPECT_EQ(fake_.CallsOf("eval").size(), 2u);
  EXPECT_TRUE(log_.Has("msg=\"nix flake update failed\""));
  EXPECT_TRUE(log_.Has("msg=\"nix meta eval failed\" flake=github:o/bad/2"));
  EXPECT_TRUE(log_.Has("msg=\"nix meta refresh had errors\""));

  // A second store on the same database reads back what the refresh wrote. The null that the reply
  // gives for c must not count as an entry.
  auto meta = newMetaStore(*db_);
  auto a = (*meta)->Get(kNone, "github:o/good/1", "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Description, "A");
  EXPECT_FALSE((*meta)->Get(kNone, "github:o/good/1", "c").has_value());

  // An empty profile evaluates nothing.
  fake_.On("profile-list", NixReply{.out = R"({"elements": {}})"});
  fake_.ClearCalls();
  ASSERT_TRUE(adapter->Refresh(kNone));
  EXPECT_THAT(fake_.CallsOf("eval"), IsEmpty());
}

}  // namespace
}  // namespace nix
