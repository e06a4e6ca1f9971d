// The managed "config.nix": its text byte for byte and how a file on disk is
// brought in line with the policy.
#include "internal/adapter/nix/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The flags go in the order unfree, broken, insecure; fields not named here keep their defaults.
storeapi::NixPolicy Policy(bool unfree, bool broken, bool insecure, std::vector<std::string> accept = {}) {
  storeapi::NixPolicy policy;
  policy.AllowUnfree = unfree;
  policy.AllowBroken = broken;
  policy.AllowInsecure = insecure;
  policy.AcceptLicense = std::move(accept);
  return policy;
}

// Spelled out instead of built from kConfigHeader, so that a changed constant fails these tests.
// Such a change matters: files written with the former header would then count as unmanaged.
const std::string kHeader = "# Managed by Quillmoor Store. Manual edits will be overwritten.\n";

// The name becomes part of the test's name, so it has to be unique and made of characters
// GoogleTest accepts there.
struct RenderCase {
  std::string name;
  storeapi::NixPolicy policy;
  std::string text;
};

class RenderConfigTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderConfigTest, WritesTheExactText) { EXPECT_EQ(renderConfig(GetParam().policy), GetParam().text); }

// In the filter case only "  foo\t" survives, trimmed to "foo". The later "foo" is a repeat,
// "9lives" and "-dash" fail on their first character, "in" and "rec" are keywords, the two
// settings are reserved, and the others are empty or hold a character that is not allowed. The
// last case shows that digits and dashes are fine after the first character.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderConfigTest,
    ::testing::Values(
        RenderCase{"InsecureOnly", Policy(false, false, true), kHeader + "{\n}\n"},
        RenderCase{"Everything", Policy(true, true, true, {"vscode", "android_sdk"}),
                   kHeader + "{\n  allowUnfree = true;\n  allowBroken = true;\n  vscode.acceptLicense = true;\n"
                             "  android_sdk.accept_license = true;\n}\n"},
        RenderCase{"NamesTrimmedFilteredAndOnce",
                   Policy(false, false, false,
                          {"  foo\t", "", "two words", "a;b", "x\"y", "9lives", "-dash", "in", "rec",
                           "allowUnfree", "allowBroken", "foo", "it's", "n_i-x'2", "caf\u00e9", "a.b", "${x}"}),
                   kHeader + "{\n  foo.acceptLicense = true;\n}\n"},
        RenderCase{"LettersDigitsUnderscoresAndDashes", Policy(false, false, false, {"n_i-x2", "Qt6_base-bin"}),
                   kHeader + "{\n  n_i-x2.acceptLicense = true;\n  Qt6_base-bin.acceptLicense = true;\n}\n"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

// Gives a test its own directory tree and a replaced environment, so that neither scope reaches
// the real home directory or /etc.
class WriteConfigTest : public ::testing::Test {
 protected:
  WriteConfigTest() {
    // The process id and the test's name keep apart tests that run at the same time in different
    // processes.
    home_ = std::filesystem::temp_directory_path() /
            ("nix-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    // The lambda holds this and reads home_ when it is called, so where_ must not be used after
    // the fixture is gone. XDG_CONFIG_HOME comes back empty, which counts as not set and leads to
    // ".config" under HOME.
    where_.getenv = [this](const char* name) -> std::string {
      if (std::string_view(name) == "HOME") return home_.string();
      return "";
    };
    // The system file is placed inside the temporary tree as well, so writing it needs no special
    // rights.
    where_.system_path = (home_ / "etc" / "nixpkgs" / "config.nix").string();
  }
  // Takes the system file along too, since it lies below home_.
  ~WriteConfigTest() override { std::filesystem::remove_all(home_); }

  std::string UserFile() const { return (home_ / ".config" / "nixpkgs" / "config.nix").string(); }

  // Binary mode keeps the comparison byte for byte. A missing file reads as "", so absence has to
  // be checked with exists instead.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next call reads it.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path home_;
  ConfigLocation where_;
};

TEST_F(WriteConfigTest, PathsPerScope) {
  EXPECT_EQ(*ConfigPath(storeapi::kScopeSystem, where_), where_.system_path);
  EXPECT_EQ(*ConfigPath(storeapi::kScopeUser, where_), UserFile());
  // With HOME empty this also shows that XDG_CONFIG_HOME is enough by itself.
  where_.getenv = [](const char* name) -> std::string {
    return std::string_view(name) == "XDG_CONFIG_HOME" ? "/cfg" : "";
  };
  EXPECT_EQ(*ConfigPath(storeapi::kScopeUser, where_), "/cfg/nixpkgs/config.nix");
  where_.getenv = [](const char*) -> std::string { return ""; };
  auto none = ConfigPath(storeapi::kScopeUser, where_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "home dir: $HOME is not defined") << "the context comes once";
  // The default location is only turned into a path here; no file is opened.
  EXPECT_EQ(*ConfigPath(storeapi::kScopeSystem, ConfigLocation{}), "/etc/nixpkgs/config.nix");
}

// The steps build on each other: the file left by one call is the managed file that the next one
// finds.
TEST_F(WriteConfigTest, WritesRewritesAndRemovesAManagedFile) {
  // Empty policy, no file: nothing happens.
  ASSERT_TRUE(WriteConfig(storeapi::kScopeUser, Policy(false, false, false), where_));
  EXPECT_FALSE(std::filesystem::exists(UserFile()));

  ASSERT_TRUE(WriteConfig(storeapi::kScopeUser, Policy(true, false, false), where_));
  EXPECT_EQ(Read(UserFile()), kHeader + "{\n  allowUnfree = true;\n}\n");
  // The mask drops the set-id and sticky bits, so only the read, write and execute bits are
  // compared.
  EXPECT_EQ(std::filesystem::status(UserFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // The allowUnfree line of the previous step must be gone: the file is replaced as a whole, not
  // added to.
  ASSERT_TRUE(WriteConfig(storeapi::kScopeUser, Policy(false, false, false, {"foo"}), where_));
  EXPECT_EQ(Read(UserFile()), kHeader + "{\n  foo.acceptLicense = true;\n}\n");

  // Developer packages alone do not count: the managed file goes.
  storeapi::NixPolicy dev_only;
  dev_only.ShowDeveloperPackages = true;
  ASSERT_TRUE(WriteConfig(storeapi::kScopeUser, dev_only, where_));
  EXPECT_FALSE(std::filesystem::exists(UserFile()));
  // No temporary file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(UserFile()).parent_path()));

  // No earlier step made the "etc/nixpkgs" directories, so this also covers creating missing
  // parents.
  ASSERT_TRUE(WriteConfig(storeapi::kScopeSystem, Policy(false, true, false), where_));
  EXPECT_EQ(Read(where_.system_path), kHeader + "{\n  allowBroken = true;\n}\n");
}

TEST_F(WriteConfigTest, NeverTouchesAnUnmanagedOrUnreadableFile) {
  // A file written by hand, a beginning of the header that is cut short, and an empty file: none
  // holds the full header.
  for (const std::string text : {"{ allowUnfree = true; }\n", "# Managed", ""}) {
    SCOPED_TRACE(text);
    Write(UserFile(), text);
    // The first policy would write the file and the second would remove it; both must be refused
    // and leave the text as it was.
    for (const auto& policy : {Policy(true, false, false), Policy(false, false, false)}) {
      auto r = WriteConfig(storeapi::kScopeUser, policy, where_);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "refusing to overwrite unmanaged " + UserFile() +
                                      "; remove or rename it to let the daemon manage it");
      EXPECT_EQ(Read(UserFile()), text);
    }
  }

  // A file that exists but cannot be read is no absent file.
  std::filesystem::remove(UserFile());
  // A directory stands where the file belongs. It can be opened for reading, but read fails on it,
  // so the error comes from ReadState's loop and not from open.
  std::filesystem::create_directories(UserFile());
  auto r = WriteConfig(storeapi::kScopeUser, Policy(false, false, false), where_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("read " + UserFile() + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(UserFile()));
}

TEST_F(WriteConfigTest, ReportsADirectoryThatCannotBeMade) {
  // With a plain file as the parent, opening config.nix gives ENOTDIR. ReadState takes that as
  // absent, so the failure first shows when the directory is to be made.
  Write((home_ / ".config" / "nixpkgs").string(), "a file where the directory belongs");
  auto r = WriteConfig(storeapi::kScopeUser, Policy(true, false, false), where_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("mkdir " + (home_ / ".config" / "nixpkgs").string() + ": "));
}

}  // namespace
}  // namespace nix
