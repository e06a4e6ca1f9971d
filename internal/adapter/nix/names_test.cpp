// The text functions that read profile listings and name their elements.
#include "internal/adapter/nix/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nix {
namespace {

using ::testing::ElementsAre;

// Exactly 32 characters, the length AfterHash requires before the dash.
const std::string kHash = "0123456789abcdfghijklmnpqrsvwxyz";
// Built from kHash, so it must stay below it: objects in one source file are initialised in the
// order they are written.
const std::string kStore = "/nix/store/" + kHash + "-";

// One input and what four functions make of it, so that a row shows where their rules differ.
struct AttrCase {
  std::string name;
  std::string attr;
  std::string stripped;
  bool library;
  std::string meta_attr;
  bool dev;
};

class AttrTest : public ::testing::TestWithParam<AttrCase> {};

TEST_P(AttrTest, ReadsTheAttributePath) {
  const AttrCase& c = GetParam();
  EXPECT_EQ(stripLegacyPrefix(c.attr), c.stripped);
  EXPECT_EQ(isLibraryAttr(c.attr), c.library);
  EXPECT_EQ(metaAttr(c.attr), c.meta_attr);
  EXPECT_EQ(isDevPackage(c.attr), c.dev);
}

// stripped and meta_attr are independent: the first drops the prefix, the second only an output
// suffix, so "LegacyTopLevel" keeps its prefix in meta_attr. "PythonLib" ends in "out", which is
// no developer output, and is a developer package through its set alone. "FooBin" loses its suffix
// without becoming one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttrTest,
    ::testing::Values(
        AttrCase{"LegacyTopLevel", "legacyPackages.x86_64-linux.hello", "hello", false,
                 "legacyPackages.x86_64-linux.hello", false},
        AttrCase{"LegacyPerlSet", "legacyPackages.x86_64-linux.perlPackages.Foo", "perlPackages.Foo", true,
                 "legacyPackages.x86_64-linux.perlPackages.Foo", true},
        AttrCase{"PackagesPrefix", "packages.x86_64-linux.tool", "tool", false, "packages.x86_64-linux.tool", false},
        AttrCase{"PrefixWithoutSystem", "legacyPackages.hello", "hello", false, "legacyPackages.hello", false},
        AttrCase{"PlainId", "hello", "hello", false, "hello", false},
        AttrCase{"PackagesSetItself", "Packages.x", "Packages.x", true, "Packages.x", true},
        AttrCase{"VimPlugins", "vimPlugins.fugitive", "vimPlugins.fugitive", true, "vimPlugins.fugitive", true},
        AttrCase{"Darwin", "darwin.cctools", "darwin.cctools", true, "darwin.cctools", true},
        AttrCase{"OpensslDev", "openssl.dev", "openssl.dev", false, "openssl", true},
        AttrCase{"FooBin", "foo.bin", "foo.bin", false, "foo", false},
        AttrCase{"PythonLib", "python3Packages.requests.out", "python3Packages.requests.out", true,
                 "python3Packages.requests", true},
        AttrCase{"NotAnOutput", "gnome.nautilus", "gnome.nautilus", false, "gnome.nautilus", false}),
    [](const ::testing::TestParamInfo<AttrCase>& info) { return info.param.name; });

// The id goes to the version function alone; the name is read from the path without it.
struct StorePathCase {
  std::string name;
  std::string path;
  std::string id;
  std::string package_name;
  std::string version;
};

class StorePathTest : public ::testing::TestWithParam<StorePathCase> {};

TEST_P(StorePathTest, ReadsNameAndVersion) {
  EXPECT_EQ(parseStorePathName(GetParam().path), GetParam().package_name);
  EXPECT_EQ(parseStorePathVersion(GetParam().path, GetParam().id), GetParam().version);
}

// "OtherIdStillFirstDigit" has an id that does not match, so the version comes from the first dash
// before a digit. "ShortBaseName" and "NoDashAfterHash" fail in AfterHash and give two empty
// texts. In "DashDigitFirst" that dash stands at position 0, which leaves an empty name but still
// a version.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorePathTest,
    ::testing::Values(StorePathCase{"NameAndVersion", kStore + "hello-2.12.1", "hello", "hello", "2.12.1"},
                      StorePathCase{"OtherIdStillFirstDigit", kStore + "hello-2.12.1", "world", "hello", "2.12.1"},
                      StorePathCase{"IdWithDigitsInName", kStore + "python3-3.11.4", "python3", "python3", "3.11.4"},
                      StorePathCase{"IdPrefersItsOwnDash", kStore + "foo-bar-x1", "foo", "foo-bar-x1", "bar-x1"},
                      StorePathCase{"NoVersion", kStore + "some-tool", "some-tool", "some-tool", "some-tool"},
                      StorePathCase{"ShortBaseName", "/nix/store/abc-hello-1.0", "hello", "", ""},
                      StorePathCase{"NoDashAfterHash", "/nix/store/" + kHash + "_hello-1.0", "hello", "", ""},
                      StorePathCase{"EmptyPath", "", "hello", "", ""},
                      StorePathCase{"DashDigitFirst", kStore + "-1.0", "", "", "1.0"}),
    [](const ::testing::TestParamInfo<StorePathCase>& info) { return info.param.name; });

TEST(DisplayNameTest, OutputThenStorePathThenKey) {
  // The braces fill the fields in the order name, id, originalURL, url, storePath, storePaths. The
  // store path here would give "openssl", so the result shows that the output suffix wins.
  EXPECT_EQ(displayName({"openssl", "openssl.dev", "", "", kStore + "openssl-3.0.9-dev", {}}), "openssl (dev)");
  EXPECT_EQ(displayName({"foo", "foo.bin", "", "", "", {}}), "foo (bin)");
  // The key differs from the package name so that the source of the answer can be seen.
  EXPECT_EQ(displayName({"key", "hello", "", "", kStore + "hello-2.12.1", {}}), "hello");
  // "short" has no room for a hash, so the parsed name is empty and the key takes its place.
  EXPECT_EQ(displayName({"key", "hello", "", "", "/nix/store/short", {}}), "key");
  EXPECT_EQ(displayName({"key", "hello", "", "", "", {}}), "key");
}

TEST(ExtractRevTest, LastSegmentWithoutQuery) {
  EXPECT_EQ(extractRev("github:NixOS/nixpkgs/abc123"), "abc123");
  EXPECT_EQ(extractRev("github:NixOS/nixpkgs/abc123?narHash=sha256-x/y"), "abc123");
  // No slash at all gives no revision, whereas the trailing slash in the next line gives an empty
  // last segment.
  EXPECT_EQ(extractRev("flake:nixpkgs"), "");
  EXPECT_EQ(extractRev("path:/x/"), "");
}

TEST(ApplicationDirsTest, ShareApplicationsOfEachPath) {
  EXPECT_THAT(applicationDirs({"/nix/store/a", "/nix/store/b"}),
              ElementsAre("/nix/store/a/share/applications", "/nix/store/b/share/applications"));
}

TEST(ParseProfileListTest, ReadsElementsAndRejectsBadJSON) {
  // "version" and "active" are never read, so they may be present without effect. "local" has an
  // empty attribute path, a null URL and no store paths, which exercises the fallbacks.
  auto elements = parseProfileList(R"({"version": 2, "elements": {
    "hello": {"active": true, "attrPath": "legacyPackages.x86_64-linux.hello", "originalUrl": "flake:nixpkgs",
              "url": "github:NixOS/nixpkgs/abc", "storePaths": ["/nix/store/x-hello-1", "/nix/store/y-hello-1-man"]},
    "local": {"attrPath": "", "originalUrl": null, "url": "", "storePaths": []}
  }})");
  ASSERT_TRUE(elements) << elements.error().Text();
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[0], (profileElement{"hello", "hello", "flake:nixpkgs", "github:NixOS/nixpkgs/abc",
                                            "/nix/store/x-hello-1", {"/nix/store/x-hello-1", "/nix/store/y-hello-1-man"}}));
  // The id has become the key, and the null and the empty list have both turned into empty fields.
  EXPECT_EQ((*elements)[1], (profileElement{"local", "local", "", "", "", {}}));

  auto none = parseProfileList(R"({"version": 2})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parseProfileList("not json"));
  EXPECT_FALSE(parseProfileList(R"({"elements": {"a": {"storePaths": "x"}}})"));
  // An empty list is refused although it holds nothing: elements must be an object keyed by name.
  EXPECT_FALSE(parseProfileList(R"({"elements": []})"));
}

}  // namespace
}  // namespace nix
