// The metadata expression evaluated by a real `nix` against a small local
// flake made here, with a private store under a temporary directory (nothing
// is written under /nix). Uses the `nix` on PATH, else the one that
// scripts/install-deps.sh unpacks; skipped where there is neither.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/nix_test_util.h"
#include "internal/platform/process.h"

namespace nix {
namespace {

using ::testing::ElementsAre;

// Attribute names that must come back as the same keys.
constexpr const char* kUnpackedNix = "/opt/quillmoor-store-test/nix-bin";

const std::vector<std::string> kOddNames = {"we\"ird", "back\\slash", "new\nline", "carriage\rreturn",
                                            "dollar${x}", "plain$dollar"};

// The Nix text of a package set: each name (written with Nix escapes) with a
// description equal to its index.
std::string FlakeText() {
  std::string packages;
  for (std::size_t i = 0; i < kOddNames.size(); ++i) {
    std::string escaped;
    for (char c : kOddNames[i]) {
      if (c == '"' || c == '\\') escaped += '\\';
      if (c == '\n') { escaped += "\\n"; continue; }
      if (c == '\r') { escaped += "\\r"; continue; }
      if (c == '$') { escaped += "\\$"; continue; }
      escaped += c;
    }
    packages += "      \"" + escaped + "\" = { meta.description = \"odd " + std::to_string(i) + "\"; };\n";
  }
  return "{\n  outputs = { self }: {\n    legacyPackages.x86_64-linux = {\n"
         "      hello = { meta = { description = \"Says hello\"; homepage = [ \"https://h.example\" \"x\" ];\n"
         "        license = [ { shortName = \"MIT\"; } { fullName = \"Full\"; } ];\n"
         "        maintainers = [ { name = \"Ann\"; } { email = \"b@x.example\"; } { } ]; }; };\n"
         "      nohome = { meta = { description = \"No home\"; homepage = [ ]; license = { fullName = \"One\"; }; }; };\n" +
         packages + "    };\n  };\n}\n";
}

class RealNixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = home_.path();
    for (const char* sub : {"/flake", "/conf", "/home", "/bin"}) std::filesystem::create_directories(dir + sub);
    if (!platform::LookPath("nix") && !UseUnpackedNix(dir + "/bin")) {
      GTEST_SKIP() << "no nix on PATH and none unpacked at " << kUnpackedNix;
    }
    // A private store, state, cache and configuration: nothing under /nix.
    ::setenv("NIX_REMOTE", ("local?root=" + dir + "/root").c_str(), 1);
    ::setenv("NIX_STATE_DIR", (dir + "/state").c_str(), 1);
    ::setenv("NIX_LOG_DIR", (dir + "/log").c_str(), 1);
    ::setenv("NIX_CONF_DIR", (dir + "/conf").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    testing::WriteFile(dir + "/flake/flake.nix", FlakeText());
  }

  // Debian's nix as scripts/install-deps.sh unpacks it, off PATH: a wrapper
  // in `bin` that finds its libraries, put first on this test's PATH.
  static bool UseUnpackedNix(const std::string& bin) {
    const std::string program = std::string(kUnpackedNix) + "/usr/bin/nix";
    if (::access(program.c_str(), X_OK) != 0) return false;
    testing::WriteFile(bin + "/nix", "#!/bin/sh\nLD_LIBRARY_PATH='" + std::string(kUnpackedNix) +
                                         "/usr/lib/nix' exec '" + program + "' \"$@\"\n");
    std::filesystem::permissions(bin + "/nix", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }

  // The locked reference of the test flake, as the tool reports it.
  std::string LockedFlake() {
    platform::Command command{"nix", {"--extra-experimental-features", "nix-command flakes", "flake", "metadata",
                                      "--json", "--", "path:" + home_.path() + "/flake"}};
    auto out = platform::RunCaptured(command, {}, {});
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
    if (!out) return "";
    return nlohmann::json::parse(out->out).value("url", "");
  }

  testing::TempHome home_;
};

TEST_F(RealNixTest, EvaluatesEveryNameOfTheFlakeInOneRun) {
  Options options;
  options.program = "nix";
  options.search.endpoint = "http://127.0.0.1:1/backend";
  options.config.system_path = home_.path() + "/etc/config.nix";
  Adapter adapter(storeapi::kScopeUser, nullptr, nullptr, nullptr, {}, options);

  const std::string flake = LockedFlake();
  ASSERT_FALSE(flake.empty());
  std::vector<std::string> names = {"hello", "nohome", "missing"};
  names.insert(names.end(), kOddNames.begin(), kOddNames.end());
  auto entries = adapter.evalFlakeMeta({}, flake, names);
  ASSERT_TRUE(entries) << entries.error().Text();

  EXPECT_EQ(entries->count("missing"), 0u);
  ASSERT_EQ(entries->count("hello"), 1u);
  const nixMeta& hello = entries->at("hello");
  EXPECT_EQ(hello.Description, "Says hello");
  EXPECT_EQ(hello.Homepage, "https://h.example");
  EXPECT_EQ(hello.License, "MIT, Full");
  EXPECT_THAT(hello.Maintainers, ElementsAre("Ann", "b@x.example"));
  ASSERT_EQ(entries->count("nohome"), 1u);
  EXPECT_EQ(entries->at("nohome").Homepage, "");
  EXPECT_EQ(entries->at("nohome").License, "One");
  for (std::size_t i = 0; i < kOddNames.size(); ++i) {
    ASSERT_EQ(entries->count(kOddNames[i]), 1u) << i;
    EXPECT_EQ(entries->at(kOddNames[i]).Description, "odd " + std::to_string(i));
  }
}

}  // namespace
}  // namespace nix
