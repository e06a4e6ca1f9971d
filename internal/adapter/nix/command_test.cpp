// How every command line is built, how "config.nix" follows the policy, and the
// channel detection, against the stand-in `nix`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/nix_test_util.h"
#include "testing/patience.h"

namespace nix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeOptions;
using testing::LogLines;
using testing::TempHome;
using testing_support::FakeNix;
using testing_support::NixReply;
using Strings = std::vector<std::string>;

// Follows a policy from the adapter into the two places where the tool meets it: the command line
// with its environment, and the configuration file on disk. The command cases construct Adapter
// directly, which neither writes the file nor runs the tool, and inspect the command that cmd
// returns. The other suites go through New, which first syncs the file and then runs one "eval" to
// pick the search channel, so their replies and files must be in place before that call. Temporary
// homes keep the files apart from the real ones.
const std::string kHeader = "# Managed by Quillmoor Store. Manual edits will be overwritten.\n";

// AcceptLicense stays empty, so Policy(false) is the policy with nothing to write.
storeapi::NixPolicy Policy(bool unfree, bool broken = false, bool insecure = false) {
  storeapi::NixPolicy policy;
  policy.AllowUnfree = unfree;
  policy.AllowBroken = broken;
  policy.AllowInsecure = insecure;
  return policy;
}

// The order inside argv and env is part of the expectation: the allow variables come as unfree,
// broken, insecure, and the configuration path comes last.
struct CmdCase {
  std::string name;
  storeapi::Scope scope;
  storeapi::NixPolicy policy;
  bool config_file;  // a file (of any kind) exists at the scope's path
  Args args;
  Strings argv;  // after the features option
  Strings env;   // with "@CONFIG@" for the scope's path
};

class CmdTest : public ::testing::TestWithParam<CmdCase> {};

TEST_P(CmdTest, BuildsTheExactCommandLine) {
  const CmdCase& c = GetParam();
  FakeNix fake;
  TempHome home;
  const std::string config = c.scope == storeapi::kScopeSystem ? home.SystemConfig() : home.UserConfig();
  // The content does not matter to cmd, which just asks stat whether the path exists.
  if (c.config_file) testing::WriteFile(config, "{ }\n");
  // New would sync the file with the policy and so undo what config_file has just set up.
  Adapter adapter(c.scope, nullptr, nullptr, nullptr, c.policy, FakeOptions(fake, home));

  const platform::Command command = adapter.cmd(c.args);
  EXPECT_EQ(command.program, fake.Program());
  Strings argv = {"--extra-experimental-features", "nix-command flakes"};
  argv.insert(argv.end(), c.argv.begin(), c.argv.end());
  EXPECT_THAT(command.args, ElementsAreArray(argv));
  Strings env;
  for (std::string e : c.env) {
    // The path is not known until TempHome exists, so the table carries a marker of 8 characters
    // that is replaced here.
    if (auto at = e.find("@CONFIG@"); at != std::string::npos) e.replace(at, 8, config);
    env.push_back(e);
  }
  EXPECT_THAT(command.env, ElementsAreArray(env));
  // A process group of its own is requested later, by runCaptured, and then just for a positive
  // timeout.
  EXPECT_FALSE(command.own_process_group);
}

const std::string kSys = storeapi::kScopeSystem;
const std::string kUser = storeapi::kScopeUser;
// cmd inserts options_.system_profile, so the system cases hold as long as FakeOptions supplies
// this same path.
const std::string kProfile = "/nix/var/nix/profiles/default";

// For a system "profile add nixpkgs#hello", cmd emits the two leading words, then the profile
// option, then "--impure", then the rest. "--impure" needs both a policy that allows something and
// a search or profile change, which is why list, eval and gc go without it even under an allowing
// policy. Values follow "--", so a package pattern such as "--all" or "-fire fox" cannot be read
// as an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdTest,
    ::testing::Values(
        CmdCase{"SystemInstallUnfreeWithFile", kSys, Policy(true), true, Args{{"profile", "add", "nixpkgs#hello"}, {}},
                {"profile", "add", "--profile", kProfile, "--impure", "nixpkgs#hello"},
                {"NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_CONFIG=@CONFIG@"}},
        CmdCase{"UserInstallEmptyPolicyNoFile", kUser, Policy(false), false,
                Args{{"profile", "add", "nixpkgs#a", "nixpkgs#b"}, {}}, {"profile", "add", "nixpkgs#a", "nixpkgs#b"}, {}},
        CmdCase{"UserRemoveValuesAfterMarker", kUser, Policy(false, true), false,
                Args{{"profile", "remove"}, {"--all", "a|.*"}}, {"profile", "remove", "--impure", "--", "--all", "a|.*"},
                {"NIXPKGS_ALLOW_BROKEN=1"}},
        CmdCase{"SystemUpgradeAll", kSys, Policy(false, false, true), false, Args{{"profile", "upgrade", "--all"}, {}},
                {"profile", "upgrade", "--profile", kProfile, "--impure", "--all"}, {"NIXPKGS_ALLOW_INSECURE=1"}},
        CmdCase{"SystemListNeverImpure", kSys, Policy(true), false, Args{{"profile", "list", "--json"}, {}},
                {"profile", "list", "--profile", kProfile, "--json"}, {"NIXPKGS_ALLOW_UNFREE=1"}},
        CmdCase{"SearchImpureOptionsBeforeMarker", kUser, Policy(true, true, true), true,
                Args{{"search", "nixpkgs", "--json"}, {"-fire fox"}},
                {"search", "--impure", "nixpkgs", "--json", "--", "-fire fox"},
                {"NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_ALLOW_BROKEN=1", "NIXPKGS_ALLOW_INSECURE=1",
                 "NIXPKGS_CONFIG=@CONFIG@"}},
        CmdCase{"EvalNeverImpure", kUser, Policy(true, true, true), false,
                Args{{"eval", "--json", "--expr", "1 + 1"}, {}}, {"eval", "--json", "--expr", "1 + 1"},
                {"NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_ALLOW_BROKEN=1", "NIXPKGS_ALLOW_INSECURE=1"}},
        CmdCase{"FlakeMetadataRefresh", kSys, Policy(true), false,
                Args{{"flake", "metadata", "--json", "--refresh"}, {"flake:nixpkgs"}},
                {"flake", "metadata", "--json", "--refresh", "--", "flake:nixpkgs"}, {"NIXPKGS_ALLOW_UNFREE=1"}},
        CmdCase{"RegistryAdd", kUser, Policy(false), true, Args{{"registry", "add"}, {"mine", "github:me/pkgs"}},
                {"registry", "add", "--", "mine", "github:me/pkgs"}, {"NIXPKGS_CONFIG=@CONFIG@"}},
        CmdCase{"StoreGc", kSys, Policy(true), false, Args{{"store", "gc"}, {}}, {"store", "gc"},
                {"NIXPKGS_ALLOW_UNFREE=1"}}),
    [](const ::testing::TestParamInfo<CmdCase>& info) { return info.param.name; });

class NixConfigTest : public ::testing::Test {
 protected:
  // The file is already synced when this returns, so a test that needs an existing file has to
  // write it first.
  std::unique_ptr<Adapter> Make(storeapi::NixPolicy policy) {
    return New(storeapi::kScopeUser, nullptr, nullptr, &log_.logger, std::move(policy), FakeOptions(fake_, home_));
  }

  FakeNix fake_;
  TempHome home_;
  LogLines log_;
};

TEST_F(NixConfigTest, FollowsThePolicyAtStartAndOnEveryChange) {
  auto adapter = Make(Policy(true));
  EXPECT_EQ(testing::ReadFile(home_.UserConfig()), kHeader + "{\n  allowUnfree = true;\n}\n");
  EXPECT_THAT(adapter->cmd(Args{{"store", "gc"}, {}}).env,
              ElementsAre("NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_CONFIG=" + home_.UserConfig()));

  storeapi::NixPolicy accepted;
  accepted.AcceptLicense = {"vscode", "android_sdk"};
  adapter->SetPolicy(accepted);
  // SetPolicy replaces the whole policy, so the allowUnfree line disappears. The entries keep the
  // order given rather than being sorted, and the two names take differently spelled attributes.
  EXPECT_EQ(testing::ReadFile(home_.UserConfig()),
            kHeader + "{\n  vscode.acceptLicense = true;\n  android_sdk.accept_license = true;\n}\n");
  EXPECT_EQ(adapter->snapshotPolicy(), accepted);

  adapter->SetPolicy(Policy(false));
  // An empty policy removes the managed file instead of leaving an empty set. With nothing at the
  // path, cmd also drops NIXPKGS_CONFIG, which leaves the environment empty.
  EXPECT_FALSE(std::filesystem::exists(home_.UserConfig()));
  EXPECT_TRUE(adapter->cmd(Args{{"store", "gc"}, {}}).env.empty());
  EXPECT_FALSE(log_.Has("level=WARN"));
}

TEST_F(NixConfigTest, AnUnmanagedFileIsLeftAloneWithAWarningButStillNamed) {
  // The text lacks the managed header, which is what marks a file as one the adapter may replace
  // or remove.
  testing::WriteFile(home_.UserConfig(), "{ allowUnfree = false; }\n");
  auto adapter = Make(Policy(false));
  EXPECT_TRUE(log_.Has("level=WARN msg=\"nix config.nix write failed\" scope=user error=\"refusing to overwrite "
                       "unmanaged " +
                       home_.UserConfig()));
  adapter->SetPolicy(Policy(true));
  // Neither the empty policy at construction nor this change touched the file. The new policy
  // still holds in memory, so the allow variable appears below although the write was refused.
  EXPECT_EQ(testing::ReadFile(home_.UserConfig()), "{ allowUnfree = false; }\n");
  EXPECT_THAT(adapter->cmd(Args{{"eval", "x"}, {}}).env,
              ElementsAre("NIXPKGS_ALLOW_UNFREE=1", "NIXPKGS_CONFIG=" + home_.UserConfig()));
}

TEST_F(NixConfigTest, ConcurrentChangesEndWithTheLastPolicyOnDisk) {
  auto adapter = Make(Policy(false));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the adapter
    // may be captured by reference because all threads are joined before it goes away.
    threads.emplace_back([&adapter, i] {
      storeapi::NixPolicy policy;
      policy.AcceptLicense = {"pkg" + std::to_string(i)};
      adapter->SetPolicy(policy);
    });
  }
  for (std::thread& t : threads) t.join();
  // Any of the eight policies may win, so the file is compared with the policy the adapter ended
  // up holding. This works because syncConfig takes its snapshot while holding config_mu_: a
  // thread that writes late writes the newest policy, not the one it set itself.
  EXPECT_EQ(testing::ReadFile(home_.UserConfig()), renderConfig(adapter->snapshotPolicy()));
  // Only the file itself is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() + "/.config/nixpkgs"),
                          std::filesystem::directory_iterator()),
            1);
}

struct ChannelCase {
  std::string name;
  NixReply reply;
  std::string index;
};

class ChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelTest, ChoosesTheSearchIndexWithinThreeSeconds) {
  FakeNix fake;
  TempHome home;
  // The reply has to be registered before New, which runs the detection itself.
  fake.On("eval", GetParam().reply);
  Options options = testing::FakeOptions(fake, home);
  // Only the tool that never answers meets the three-second limit; the others
  // get all the time a loaded machine may need.
  const bool too_slow = GetParam().name == "TooSlow";
  if (!too_slow) options.channel_timeout = testing_support::kPatience;
  const auto start = std::chrono::steady_clock::now();
  auto adapter = New(storeapi::kScopeUser, nullptr, nullptr, nullptr, {}, options);
  // The lower bound leaves 100 ms of slack under the three-second limit. The upper bound shows
  // that the background sleep was killed too; left alive, it could hold the output open for ten
  // minutes.
  if (too_slow) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience) << "waited for the tool";
  }
  EXPECT_EQ(adapter->searchClient().Index(), GetParam().index);
  // Detection asks once and does not retry, whatever the outcome.
  ASSERT_EQ(fake.CallsOf("eval").size(), 1u);
  EXPECT_THAT(fake.CallsOf("eval")[0].args, ElementsAre("--extra-experimental-features", "nix-command flakes", "eval",
                                                        "--raw", "nixpkgs#lib.version"));
}

// " 24.05\n" is trimmed and accepted. "24.05.1234" fails at its second dot, since each character
// but the first dot must be a digit. "Fails" prints a valid version but exits with 1, so the
// output is dropped and the default channel stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelTest,
    ::testing::Values(ChannelCase{"Release", NixReply{.out = " 24.05\n"}, "latest-48-nixos-24.05"},
                      ChannelCase{"ThreeParts", NixReply{.out = "24.05.1234\n"}, "latest-48-nixos-unstable"},
                      ChannelCase{"Suffix", NixReply{.out = "24.11pre-git"}, "latest-48-nixos-unstable"},
                      ChannelCase{"Fails", NixReply{.out = "24.05", .exit = 1}, "latest-48-nixos-unstable"},
                      ChannelCase{"TooSlow",
                                  NixReply{.out = "24.05", .script = "sleep 600 & sleep 600"},
                                  "latest-48-nixos-unstable"}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

TEST(SearchChannelTest, TwoDigitRunsOnly) {
  EXPECT_EQ(searchChannel("23.11"), "nixos-23.11");
  EXPECT_EQ(searchChannel("\t1.2 \n"), "nixos-1.2");
  // These fail in different ways: no dot, a dot at either end, a letter, a second dot. The last
  // ends in a non-ASCII digit, whose bytes lie outside '0' to '9'.
  for (const char* other : {"", "24", "24.", ".05", "24.05a", "v24.05", "24..05", "24.0\u0665"}) {
    EXPECT_EQ(searchChannel(other), "nixos-unstable") << other;
  }
}

TEST(ChannelMissingToolTest, KeepsTheDefaultIndex) {
  TempHome home;
  Options options;
  options.program = home.path() + "/no-such-nix";
  // Whatever variable is asked for, the answer is the temporary home, so paths taken from the
  // environment stay inside it.
  options.config.getenv = [&home](const char*) -> std::string { return home.path(); };
  // New still returns an adapter: the tool cannot be started, runCaptured fails, and detectChannel
  // returns before setting a channel.
  auto adapter = New(storeapi::kScopeUser, nullptr, nullptr, nullptr, {}, options);
  EXPECT_EQ(adapter->searchClient().Index(), "latest-48-nixos-unstable");
}

}  // namespace
}  // namespace nix
