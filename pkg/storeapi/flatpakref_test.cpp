/*
 * Tests ParseFlatpakRef with two tables, one of texts that must parse and one of texts that must
 * fail. Each row carries a label, which CaseName turns into the test's name, an input text and the
 * expected outcome. Successes are compared as whole records and failures by their exact error
 * text, so rewording an error in the parser breaks rows here.
 */
#include "pkg/storeapi/flatpakref.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

namespace storeapi {
namespace {

// Shared by many rows because a missing section, a misplaced Name and a blank Name all end in the
// same check after the parser's loop.
constexpr const char* kMissingName = "not a valid flatpakref: missing [Flatpak Ref] Name";

// The case label as a test name.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // GoogleTest accepts only letters, digits and underscores here and needs unique names within a
  // suite. "crlf endings" becomes crlf_endings, so two labels must differ in more than their
  // punctuation.
  std::string name = info.param.label;
  for (char& c : name) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // may hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The record expected for a reading with the given fields, the rest empty.
FlatpakRef Ref(std::string name, std::string title, std::string branch = "", bool is_runtime = false) {
  // URL and SuggestRemoteName stay empty, so a row that expects them has to spell out the whole
  // record, as "full" does.
  FlatpakRef ref;
  ref.Name = std::move(name);
  ref.Title = std::move(title);
  ref.Branch = std::move(branch);
  ref.IsRuntime = is_runtime;
  return ref;
}

struct RefCase {
  const char* label;
  std::string text;
  FlatpakRef want;
};

// A parameterized fixture has one parameter type, hence a separate class for each table.
class ParseFlatpakRefOk : public ::testing::TestWithParam<RefCase> {};

TEST_P(ParseFlatpakRefOk, Reads) {
  const auto got = ParseFlatpakRef(GetParam().text);
  // ASSERT rather than EXPECT, so that the test stops before a failed result is dereferenced.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, GetParam().want);
}

// "Title=" takes 6 bytes, so 65535 - 6 letters make a line of exactly 65535 bytes, the longest
// accepted. With CRLF the carriage return is dropped before measuring, so the same length passes.
// In "later key wins across sections" the second Name replaces the first, Branch b1 survives
// because nothing overwrites it, and the title "one" comes from the final Name. In "isruntime yes
// is false" the later yes resets the earlier true. U+0130 lower-cases to a plain i, which makes
// that key isruntime.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlatpakRefOk,
    ::testing::Values(
        RefCase{"full",
                "[Flatpak Ref]\n"
                "Title=GNU Image Manipulation Program\n"
                "Name=org.gimp.GIMP\n"
                "Branch=stable\n"
                "Url=https://dl.flathub.org/repo/\n"
                "SuggestRemoteName=flathub\n"
                "Homepage=https://www.gimp.org/\n"
                "GPGKey=mQINBFlD2sABEADsiUZUO\n"
                "IsRuntime=false\n",
                {"org.gimp.GIMP", "GNU Image Manipulation Program", "stable", "https://dl.flathub.org/repo/", "flathub",
                 false}},
        RefCase{"crlf endings", "[Flatpak Ref]\r\nName=org.a.B\r\nBranch=stable\r\n", Ref("org.a.B", "B", "stable")},
        RefCase{"title from the part after the last dot", "[Flatpak Ref]\nName=org.gnome.Maps",
                Ref("org.gnome.Maps", "Maps")},
        RefCase{"name without dot is its own title", "[Flatpak Ref]\nName=maps\n", Ref("maps", "maps")},
        RefCase{"name ending in a dot is its own title", "[Flatpak Ref]\nName=org.maps.\n",
                Ref("org.maps.", "org.maps.")},
        RefCase{"keys in any case with blanks around key and value",
                "[Flatpak Ref]\n  NAME  =  org.x.Y  \n\tTiTlE\t= My App \n", Ref("org.x.Y", "My App")},
        RefCase{"value keeps further equals signs", "[Flatpak Ref]\nName=n\nTitle=a=b\n", Ref("n", "a=b")},
        RefCase{"isruntime true in any case", "[Flatpak Ref]\nName=n\nIsRuntime=TrUe\n", Ref("n", "n", "", true)},
        RefCase{"isruntime 1 is false", "[Flatpak Ref]\nName=n\nIsRuntime=1\n", Ref("n", "n")},
        RefCase{"isruntime yes is false", "[Flatpak Ref]\nName=n\nisruntime=true\nIsRuntime=yes\n", Ref("n", "n")},
        RefCase{"header case does not matter", "[flatpak ref]\nName=n\n", Ref("n", "n")},
        RefCase{"comments and lines without equals are skipped",
                "# comment\n[Flatpak Ref]\n; Name=commented\n#Name=also\njunk line\nName=n # not a comment\n",
                Ref("n # not a comment", "n # not a comment")},
        RefCase{"later key wins across sections",
                "[Flatpak Ref]\nName=first\nBranch=b1\n[Other]\nName=ignored\n[Flatpak Ref]\nName=second.one\n",
                Ref("second.one", "one", "b1")},
        RefCase{"unicode white space trimmed", "\u00a0[Flatpak Ref]\u2003\nName=\u3000n\u00a0\n", Ref("n", "n")},
        RefCase{"unicode lower-casing of keys", "[Flatpak Ref]\nName=n\n\u0130sRuntime=true\n",
                Ref("n", "n", "", true)},
        RefCase{"line of the longest length", "[Flatpak Ref]\nName=n\nTitle=" + std::string(65535 - 6, 't') + "\n",
                Ref("n", std::string(65535 - 6, 't'))},
        // The carriage return is part of the line ending, not of the line.
        RefCase{"line of the longest length with crlf",
                "[Flatpak Ref]\r\nName=n\r\nTitle=" + std::string(65535 - 6, 't') + "\r\n",
                Ref("n", std::string(65535 - 6, 't'))}),
    CaseName<RefCase>);

struct FailCase {
  const char* label;
  std::string text;
  const char* error;
};

class ParseFlatpakRefFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ParseFlatpakRefFails, WithError) {
  const auto got = ParseFlatpakRef(GetParam().text);
  // Stops here on an unexpected success, since error() may be read only from a failed result.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), GetParam().error);
}

// These long lines are one byte over the limit: 6 + 65530 or 5 + 65531 bytes make 65536. They fail
// even after a valid Name, because the parser splits and measures the whole text before it reads
// any key. The last row has no line feed, which shows that an unterminated line is measured too.
// In "keys before the first header" the Name is skipped as no section is open yet, and a Title
// alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlatpakRefFails,
    ::testing::Values(FailCase{"empty", "", kMissingName}, FailCase{"no section", "Name=org.a.B\n", kMissingName},
                      FailCase{"keys before the first header", "Name=org.a.B\n[Flatpak Ref]\nTitle=t\n", kMissingName},
                      FailCase{"name in another section", "[Flatpak Ref]\nTitle=t\n[Other]\nName=org.a.B\n",
                               kMissingName},
                      FailCase{"blanks inside the brackets", "[ Flatpak Ref ]\nName=org.a.B\n", kMissingName},
                      FailCase{"empty name", "[Flatpak Ref]\nName=  \nTitle=t\n", kMissingName},
                      FailCase{"line too long", "[Flatpak Ref]\nName=n\nTitle=" + std::string(65536 - 6, 't') + "\n",
                               "read flatpakref: line too long"},
                      FailCase{"line too long before a carriage return",
                               "[Flatpak Ref]\nName=n\nTitle=" + std::string(65536 - 6, 't') + "\r\n",
                               "read flatpakref: line too long"},
                      FailCase{"last line too long", "[Flatpak Ref]\nName=" + std::string(65536 - 5, 'n'),
                               "read flatpakref: line too long"}),
    CaseName<FailCase>);

}  // namespace
}  // namespace storeapi
