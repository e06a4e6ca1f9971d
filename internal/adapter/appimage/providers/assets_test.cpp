// Asset names: the pattern language, the architecture preference and the
// choice, with its bounds in length, time and cancellation.
#include "internal/adapter/appimage/providers/assets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "internal/adapter/appimage/providers/forge_releases.h"
#include "internal/adapter/appimage/providers/ftp.h"
#include "internal/adapter/appimage/providers/gitea.h"
#include "internal/adapter/appimage/providers/github.h"
#include "internal/adapter/appimage/providers/gitlab.h"
#include "internal/adapter/appimage/providers/glob.h"
#include "internal/platform/errors.h"

namespace providers {
namespace {

struct GlobCase {
  const char* label;
  const char* pattern;
  const char* name;
  bool match;
};

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, Matches) {
  const GlobCase& c = GetParam();
  EXPECT_EQ(Glob(c.pattern).Matches(c.name), c.match) << "pattern " << c.pattern << " name " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobTest,
    ::testing::Values(
        GlobCase{"literal", "app.appimage", "app.appimage", true},
        GlobCase{"literal_is_whole_name", "app", "app.appimage", false},
        GlobCase{"empty_pattern_empty_name", "", "", true},
        GlobCase{"star_any_run", "app-*.appimage", "app-1.2-x86_64.appimage", true},
        GlobCase{"star_empty_run", "app*.appimage", "app.appimage", true},
        GlobCase{"star_not_slash", "app*", "app/x", false},
        GlobCase{"stars_in_a_row", "a**b", "a-x-b", true}, GlobCase{"stars_in_a_row_not_slash", "**", "a/b", false},
        // Only the class can take the "/": the first run must end before it.
        GlobCase{"class_takes_slash_between_runs", "*[a/]*b", "a/b", true},
        GlobCase{"class_negated_takes_slash", "[^a]", "/", true},
        GlobCase{"class_reversed_range_takes_nothing", "[z-a]", "m", false},
        GlobCase{"class_negated_reversed_range_takes_all", "[^z-a]", "m", true},
        GlobCase{"class_of_code_points", "[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
        GlobCase{"class_negated_code_point", "[^\xc3\xa9]", "\xc3\xa9", false},
        GlobCase{"literal_code_point_not_its_bytes", "\xc3\xa9", "\xc3\xa8", false},
        GlobCase{"two_stars_backtrack", "*x86_64*.appimage", "a-x86_64-b-x86_64.appimage", true},
        GlobCase{"star_then_literal_missing", "*.zsync", "app.appimage", false},
        GlobCase{"question_one", "app?.bin", "app1.bin", true},
        GlobCase{"question_not_none", "app?.bin", "app.bin", false},
        GlobCase{"question_not_slash", "a?b", "a/b", false}, GlobCase{"question_one_code_point", "?", "\xc3\xa9", true},
        GlobCase{"class", "app-[0-9].bin", "app-7.bin", true},
        GlobCase{"class_miss", "app-[0-9].bin", "app-x.bin", false}, GlobCase{"class_list", "[abc]", "b", true},
        GlobCase{"class_negated", "[^0-9]", "x", true}, GlobCase{"class_negated_miss", "[^0-9]", "5", false},
        GlobCase{"class_escaped_bracket", "[\\]]", "]", true}, GlobCase{"class_escaped_dash", "[a\\-z]", "-", true},
        GlobCase{"class_escaped_dash_not_range", "[a\\-z]", "m", false}, GlobCase{"escape_star", "a\\*", "a*", true},
        GlobCase{"escape_star_literal_only", "a\\*", "ab", false}, GlobCase{"lone_bracket", "[", "[", false},
        GlobCase{"unclosed_class", "[abc", "a", false}, GlobCase{"empty_class", "[]", "]", false},
        GlobCase{"negated_empty_class", "[^]", "x", false}, GlobCase{"bare_dash_in_class", "[a-]", "a", false},
        GlobCase{"bare_bracket_first_in_class", "[]a]", "a", false},
        GlobCase{"trailing_backslash", "a\\", "a\\", false}, GlobCase{"malformed_after_mismatch", "x[", "y", false},
        GlobCase{"malformed_after_star", "*[", "abc", false}),
    [](const ::testing::TestParamInfo<GlobCase>& info) { return std::string(info.param.label); });

// One element of a pattern for the comparison below, with its text.
struct Piece {
  enum Kind { kLiteral, kOne, kRun, kClass } kind;
  std::u32string members{};  // kLiteral: the character; kClass: the characters listed
  bool negated = false;      // kClass

  bool Takes(char32_t c) const {
    switch (kind) {
      case kLiteral:
        return c == members[0];
      case kOne:
        return c != U'/';
      case kClass:
        return (members.find(c) != members.npos) != negated;
      case kRun:
        break;
    }
    return false;
  }
};

// The plain table of which pattern prefix matches which name prefix.
bool ReferenceMatch(const std::vector<Piece>& pattern, const std::u32string& name) {
  std::vector<bool> matched(name.size() + 1, false);
  matched[0] = true;
  for (const Piece& piece : pattern) {
    std::vector<bool> next(name.size() + 1, false);
    for (std::size_t j = 0; j <= name.size(); ++j) {
      next[j] = piece.kind == Piece::kRun ? matched[j] || (j > 0 && next[j - 1] && name[j - 1] != U'/')
                                          : j > 0 && matched[j - 1] && piece.Takes(name[j - 1]);
    }
    matched = std::move(next);
  }
  return matched[name.size()];
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (char32_t c : runes) out += c == U'\u00e9' ? "\xc3\xa9" : std::string(1, static_cast<char>(c));
  return out;
}

std::string Text(const std::vector<Piece>& pattern) {
  std::string text;
  for (const Piece& piece : pattern) {
    switch (piece.kind) {
      case Piece::kLiteral:
        text += (piece.members[0] == U'*' ? "\\" : "") + Utf8(piece.members);
        break;
      case Piece::kOne:
        text += "?";
        break;
      case Piece::kRun:
        text += "*";
        break;
      case Piece::kClass:
        text += std::string(piece.negated ? "[^" : "[") + Utf8(piece.members) + "]";
        break;
    }
  }
  return text;
}

// Random patterns, some over a hundred elements long so that their states
// span several words, against names made to fit them and then sometimes
// changed in one character, compared with the plain table.
TEST(GlobTest, AgreesWithThePlainTable) {
  const std::u32string alphabet = U"ab/*\u00e9";
  std::mt19937 random(34);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t matches = 0;
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Piece> pattern;
    std::u32string name;
    const std::size_t length = round % 10 == 0 ? 60 + pick(150) : pick(12);
    for (std::size_t i = 0; i < length; ++i) {
      Piece piece{static_cast<Piece::Kind>(pick(4))};
      if (piece.kind == Piece::kLiteral) piece.members = alphabet.substr(pick(alphabet.size()), 1);
      if (piece.kind == Piece::kClass) {
        piece.negated = pick(3) == 0;
        piece.members = alphabet.substr(pick(3), 1 + pick(2));
      }
      pattern.push_back(piece);
      // A part of the name this piece takes, most of the time.
      if (piece.kind == Piece::kRun) {
        for (std::size_t n = pick(3); n > 0; --n) name += U"ab\u00e9"[pick(3)];
      } else {
        char32_t c = alphabet[pick(alphabet.size())];
        for (int tries = 0; tries < 8 && !piece.Takes(c); ++tries) c = alphabet[pick(alphabet.size())];
        name += c;
      }
    }
    if (pick(3) == 0 && !name.empty()) name[pick(name.size())] = alphabet[pick(alphabet.size())];
    const bool expected = ReferenceMatch(pattern, name);
    matches += expected;
    ASSERT_EQ(Glob(Text(pattern)).Matches(Utf8(name)), expected)
        << "pattern " << Text(pattern) << " name " << Utf8(name);
  }
  // Both answers come up often.
  EXPECT_GT(matches, kRounds / 5u);
  EXPECT_LT(matches, kRounds * 4u / 5u);
}

bool Fits(std::string_view pattern, std::string_view name) {
  auto read = AssetPattern::Read(pattern);
  EXPECT_TRUE(read) << read.error().Text();
  auto fits = read->Matches(name, {});
  EXPECT_TRUE(fits) << fits.error().Text();
  return fits.value_or(false);
}

TEST(AssetPatternTest, IgnoresCase) {
  EXPECT_TRUE(Fits("*X86_64*.appimage", "App-1.0-x86_64.AppImage"));
  EXPECT_FALSE(Fits("[", "["));
}

TEST(AssetPatternTest, EmptyPatternTakesAppImagesAndTheirControlFiles) {
  EXPECT_TRUE(Fits("", "App.AppImage"));
  EXPECT_TRUE(Fits("", "App.APPIMAGE.zsync"));
  EXPECT_FALSE(Fits("", "App.AppImage.sha256"));
  EXPECT_FALSE(Fits("", "readme.txt"));
}

// A JSON answer's names must be UTF-8; a listing's may hold bytes of an
// 8-bit encoding, read as Latin-1, whose C1 controls count as controls too.
TEST(IsCandidateNameTest, BytesThatAreNotUtf8AreLatin1OnlyInAListing) {
  struct Case {
    std::string name;
    bool utf8;           // a candidate as UTF-8 text
    bool utf8_or_latin1;  // a candidate when its other bytes are Latin-1
  };
  const Case cases[] = {
      {"App.AppImage", true, true},
      {"\xc3\xa9t\xc3\xa9.AppImage", true, true},
      {"\xe9t\xe9.AppImage", false, true},
      {"\xff", false, true},
      {"\xef\xbf\xbd.AppImage", true, true},  // U+FFFD itself
      {"a\xc2\x85" "b", false, false},         // NEL, a C1 control in UTF-8
      {"a\x85" "b", false, false},           // and in Latin-1
      {"a\x9b[2Jb", false, false},            // CSI
      {"a\x1b" "b", false, false},
      {"a/b", false, false},
      {"..", false, false},
      {"", false, false},
      {std::string(kMaxAssetNameBytes, '\xe9'), false, true},
      {std::string(kMaxAssetNameBytes + 1, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCandidateName(c.name, NameBytes::kUtf8), c.utf8) << c.name;
    EXPECT_EQ(IsCandidateName(c.name, NameBytes::kUtf8OrLatin1), c.utf8_or_latin1) << c.name;
  }
}

TEST(AssetPatternTest, PatternsAndNamesAreBoundedInLength) {
  EXPECT_TRUE(AssetPattern::Read(std::string(kMaxAssetPatternBytes, '*')));
  auto long_pattern = AssetPattern::Read(std::string(kMaxAssetPatternBytes + 1, '*'));
  ASSERT_FALSE(long_pattern);
  EXPECT_EQ(long_pattern.error().Text(), "asset pattern too long: 1025 bytes, at most 1024");

  auto any = AssetPattern::Read("*");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Matches(std::string(kMaxAssetNameBytes, 'a'), {}), true);
  auto long_name = any->Matches(std::string(kMaxAssetNameBytes + 1, 'a'), {});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().Text(), "asset name too long: 1025 bytes, at most 1024");
  // A choice fails on such a name, wherever it stands.
  const std::vector<std::string> names = {"app.AppImage", std::string(kMaxAssetNameBytes + 1, 'a')};
  auto picked = PickBestAsset(names, *any, {});
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().Text(), "asset name too long: 1025 bytes, at most 1024");
}

TEST(AssetPatternTest, AChoiceStopsWithItsCall) {
  auto any = AssetPattern::Read("*");
  ASSERT_TRUE(any);
  std::stop_source stop;
  stop.request_stop();
  auto picked = PickBestAsset(std::vector<std::string>{"app.AppImage"}, *any, stop.get_token());
  ASSERT_FALSE(picked);
  EXPECT_TRUE(picked.error().Is(platform::ErrCanceled)) << picked.error().Text();
}

// A pattern too long fails every provider that reads one before it asks
// anything of a server (none listens on port 1).
TEST(AssetPatternTest, ProvidersRefuseALongPatternBeforeAnyRequest) {
  const std::string pattern(kMaxAssetPatternBytes + 1, 'a');
  const std::string too_long = "asset pattern too long: 1025 bytes, at most 1024";
  Options options;
  options.github_api = "http://127.0.0.1:1";
  options.forge_scheme = "http";
  const GitHub github(options);
  const GitLab gitlab(options);
  const Forgejo forgejo(options);
  const FTP ftp;
  struct Case {
    const UpdateProvider* provider;
    Config config;
    std::string error;
  };
  const Case cases[] = {
      {&github, Config{.Repo = "o/r", .AssetPattern = pattern}, "github: " + too_long},
      {&github, Config{.Embedded = "gh-releases-zsync|o|r|latest|" + pattern}, "github: " + too_long},
      {&gitlab, Config{.Repo = "o/r", .Host = "127.0.0.1:1", .AssetPattern = pattern}, "gitlab: " + too_long},
      {&forgejo, Config{.Repo = "o/r", .Host = "127.0.0.1:1", .AssetPattern = pattern}, too_long},
      {&ftp, Config{.URL = "ftp://127.0.0.1:1/pub", .AssetPattern = pattern}, "ftp: " + too_long},
  };
  for (const Case& c : cases) {
    auto info = c.provider->Resolve({}, c.config);
    ASSERT_FALSE(info) << c.provider->Name();
    EXPECT_EQ(info.error().Text(), c.error);
  }
}

// The answer of a release of 10,000 assets with names of 200 characters,
// against patterns of 1 KiB: one that keeps states alive in several words
// through every name, one that needs more characters than a name has. Reading the pattern for
// every name and matching it element by element against every character took
// 4 to 6 seconds in an optimized build and minutes under the sanitizers; the
// figures are in bench/asset_pick_bench.cpp.
TEST(AssetPatternTest, AHostileReleaseIsChosenFromQuickly) {
  std::string release = R"({"tag_name":"v1","assets":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) release += ',';
    release += R"({"name":")" + std::string(195, 'a') + std::to_string(10000 + i) + R"("})";
  }
  release += "]}";
  std::string alive;
  for (int i = 0; i < 190; ++i) alive += "*[ab]";
  alive += std::string(kMaxAssetPatternBytes - alive.size() - 1, '*') + "b";
  for (const std::string& text : {alive, std::string(kMaxAssetPatternBytes, '?')}) {
    auto pattern = AssetPattern::Read(text);
    ASSERT_TRUE(pattern);
    const auto start = std::chrono::steady_clock::now();
    auto pick = PickForgeRelease(release, true, "", false, *pattern, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(pick) << pick.error().Text();
    EXPECT_FALSE(*pick);
    // Tens of milliseconds in an optimized build, the answer read too; seconds with the sanitizers.
    EXPECT_LT(took, std::chrono::seconds(30)) << text.substr(0, 8);
  }
}

struct PickCase {
  const char* label;
  std::vector<std::string> names;
  const char* pattern;
  std::optional<std::size_t> chosen;
};

class PickBestAssetTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickBestAssetTest, Chooses) {
  auto pattern = AssetPattern::Read(GetParam().pattern);
  ASSERT_TRUE(pattern);
  auto picked = PickBestAsset(GetParam().names, *pattern, {});
  ASSERT_TRUE(picked) << picked.error().Text();
  EXPECT_EQ(*picked, GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Assets, PickBestAssetTest,
    ::testing::Values(
        PickCase{"x86_among_arm", {"app-aarch64.AppImage", "app-x86_64.AppImage", "app-armhf.AppImage"}, "", 1},
        PickCase{"plain_before_arm_keeps_first", {"app.AppImage", "app-arm64.AppImage"}, "", 0},
        PickCase{"arm_before_plain_takes_plain", {"app-arm64.AppImage", "app.AppImage"}, "", 1},
        PickCase{"equal_keeps_first", {"a-x86_64.AppImage", "b-x86_64.AppImage"}, "", 0},
        PickCase{"pattern_filters", {"app-x86_64.AppImage", "app-aarch64.AppImage"}, "*aarch64*", 1},
        PickCase{"nothing_fits", {"readme.txt", "app.tar.gz"}, "", std::nullopt},
        PickCase{"no_names", {}, "", std::nullopt}),
    [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.label); });

TEST(ReleaseVersionTest, StripsOneLowerCaseV) {
  EXPECT_EQ(ReleaseVersion("v2.0", "Release 2"), "2.0");
  EXPECT_EQ(ReleaseVersion("vv2", ""), "v2");
  EXPECT_EQ(ReleaseVersion("V2.0", ""), "V2.0");
  EXPECT_EQ(ReleaseVersion("v", "Nightly"), "Nightly");
  EXPECT_EQ(ReleaseVersion("", "Nightly"), "Nightly");
}

}  // namespace
}  // namespace providers
