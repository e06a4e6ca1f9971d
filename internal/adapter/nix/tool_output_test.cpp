// Licence requests and the error summary read from a failed command's output.
#include "internal/adapter/nix/tool_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/storeapi/records.h"
#include "testing/patience.h"

namespace nix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LicenseCase {
  std::string name;
  std::string output;
  std::vector<std::string> packages;
};

class ParseLicenseTest : public ::testing::TestWithParam<LicenseCase> {};

TEST_P(ParseLicenseTest, FindsThePackagesToAccept) {
  EXPECT_EQ(parseLicenseError(GetParam().output), GetParam().packages);
}

const char* kUnfreeRefusal =
    "error: Package 'bar-1.0' in /nix/store/x/pkgs/bar.nix:5 has an unfree license ('unfree'), refusing to "
    "evaluate.\n"
    "       a) To temporarily allow unfree packages, you can use an environment variable\n"
    "         {\n"
    "           foo.acceptLicense = true;\n"
    "         }\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLicenseTest,
    ::testing::Values(
        LicenseCase{"AcceptLineWinsOverQuote", std::string(kUnfreeRefusal) + "package 'bar-1.0' again\n", {"foo"}},
        LicenseCase{"QuotedPackageWithVersionSuffix",
                    "error: package 'some-tool-2.3.4' needs its licence accepted: set acceptLicense\n",
                    {"some-tool"}},
        LicenseCase{"SeveralAcceptLinesSortedOnce",
                    "  zeta.acceptLicense = true;\n alpha.acceptLicense=true;\nzeta.acceptLicense = true;\n",
                    {"alpha", "zeta"}},
        LicenseCase{"AndroidSdkVariable", "export NIXPKGS_ACCEPT_ANDROID_SDK_LICENSE=1\n", {"android_sdk"}},
        LicenseCase{"AndroidSdkSetting", "  android_sdk.accept_license = true;\n", {"android_sdk"}},
        LicenseCase{"NoGateWord", "error: Package 'bar-1.0' has an unfree license, refusing to evaluate.\n", {}},
        LicenseCase{"AcceptSettingOnlyAtALineStart",
                    "  foo.acceptLicense = true bar.acceptLicense = true\nx baz.acceptLicense = true\n", {"foo"}},
        LicenseCase{"AcceptFalseIsNoAcceptLine", "foo.acceptLicense = false; package 'baz-2' acceptLicense\n",
                    {"baz"}},
        LicenseCase{"Nothing", "", {}}),
    [](const ::testing::TestParamInfo<LicenseCase>& info) { return info.param.name; });

TEST(ParseLicenseTest, AHugeLineIsReadInLinearTime) {
  const std::string line = std::string(1024 * 1024, 'a') + " acceptLicense " + std::string(1024 * 1024, '-');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(parseLicenseError(line), IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
}

TEST(StripVersionSuffixTest, DropsTrailingVersionParts) {
  EXPECT_EQ(stripVersionSuffix("foo-bar-1.2.3"), "foo-bar");
  EXPECT_EQ(stripVersionSuffix("foo-1.0-2"), "foo");
  EXPECT_EQ(stripVersionSuffix("foo-2-rc1"), "foo-2-rc1");
  EXPECT_EQ(stripVersionSuffix("foo"), "foo");
  EXPECT_EQ(stripVersionSuffix("1.0"), "1.0");
  EXPECT_EQ(stripVersionSuffix("foo--"), "foo");
}

TEST(NixErrorSummaryTest, ErrorLinesElseTheLastThreeLines) {
  EXPECT_EQ(nixErrorSummary("building\nerror: first\n   error:   second  \nerror:\nerror:   \n"), "first; second");
  EXPECT_EQ(nixErrorSummary("one\n\n two \nthree\n   \nfour\n\n"), "two; three; four");
  EXPECT_EQ(nixErrorSummary("only\n"), "only");
  EXPECT_EQ(nixErrorSummary(""), "");
}

TEST(NixErrorSummaryTest, CutsAt400BytesOnACharacterBoundary) {
  EXPECT_EQ(nixErrorSummary("error: " + std::string(400, 'x')), std::string(400, 'x'));
  EXPECT_EQ(nixErrorSummary("error: " + std::string(401, 'x')), std::string(400, 'x') + "\u2026");
  // 399 ASCII bytes, then a two-byte character across the limit.
  const std::string summary = nixErrorSummary("error: " + std::string(399, 'x') + "\u00e9" + std::string(100, 'y'));
  EXPECT_EQ(summary, std::string(399, 'x') + "\u2026");
}

TEST(OutputTailTest, KeepsThe32KiBBehindTheLastLine) {
  OutputTail tail;
  for (int i = 0; i < 100; ++i) tail.Add(std::string(1000, 'a' + i % 26));
  tail.Add("last");
  EXPECT_LE(tail.Text().size() + 1, OutputTail::kMaxBytes);
  EXPECT_TRUE(tail.Text().ends_with("\nlast"));
  EXPECT_EQ(tail.LineCount(), 33u);

  OutputTail huge;
  huge.Add("first");
  huge.Add(std::string(40000, 'z'));
  EXPECT_EQ(huge.LineCount(), 1u);
  EXPECT_EQ(huge.Text(), std::string(40000, 'z'));
}

TEST(WrapIfLicenseTest, LicenceErrorOrTheErrorUnchanged) {
  const base::Error exit("exit status 1");
  const base::Error wrapped = wrapIfLicense(exit, "x.acceptLicense = true;");
  const auto* licence = wrapped.As<storeapi::LicenseAcceptanceError>();
  ASSERT_NE(licence, nullptr);
  EXPECT_EQ(licence->Backend, "nix");
  EXPECT_THAT(licence->Packages, ElementsAre("x"));
  EXPECT_EQ(wrapped.Text(), "nix: license acceptance required for: x");
  EXPECT_TRUE(wrapIfLicense(exit, "error: something else").Is(exit));
}

}  // namespace
}  // namespace nix
