/*
 * Pins down how description markup becomes plain text, paragraphs and a short summary. Tables of
 * markup are read both through the single-purpose functions and through ReadMarkup, which must
 * agree because they share the same builders. Summary tests work in bytes around a limit of 200,
 * and a last test glues random fragments together to check that the readings still agree on broken
 * input.
 */
#include "internal/adapter/appstream/markup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace appstream {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StripMarkupTest, GathersTextWithLineBreaksAfterParagraphsAndItems) {
  // XML itself defines only five named entities, so &nbsp; is malformed and reading ends there,
  // keeping the "x" before it. A stray end tag or an unquoted attribute ends it in the same way,
  // while an unclosed element still gives its text. The final line feed is missing from the
  // results because the text is trimmed.
  const struct {
    const char* markup;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<p>One</p><p>Two</p>", "One\nTwo"},
      {"<p>Intro</p><ul><li>A</li><li>B</li></ul><p>Outro</p>", "Intro\nA\nB\nOutro"},
      {"  <p> Spaced </p>  ", "Spaced"},
      {"<p>A &amp; B &lt;c&gt; &#233;&#xE9;</p>", "A & B <c> \u00e9\u00e9"},
      {"<p>Keep <em>this</em> <code>x</code></p>", "Keep this x"},
      {"<p>a<!-- comment -->b<![CDATA[<c>]]></p>", "ab<c>"},
      {"<p>line\r\nbreak</p>", "line\nbreak"},
      {"<p>Before</p><p>x&nbsp;y</p><p>After</p>", "Before\nx"},
      {"<p>Before</p></ul><p>After</p>", "Before"},
      {"<p>Before</p><p>unclosed", "Before\nunclosed"},
      {"<p>Before</p><p a=b>x</p>", "Before"},
      {"<p>tail</p>\x01", "tail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripMarkup(c.markup), c.expected) << c.markup;
    EXPECT_EQ(ReadMarkup(c.markup).Plain, c.expected) << c.markup;
  }
}

TEST(ParagraphsFromMarkupTest, ParagraphsAndLists) {
  // A list stays in the buffer until the next paragraph starts or the markup ends, so its items
  // share one entry. With a paragraph inside each item, the closing p flushes the buffer, and
  // "One" and "Two" become separate entries. Bare text gives nothing here, though StripMarkup
  // keeps it.
  const struct {
    const char* name;
    const char* markup;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", "", {}},
      {"no paragraph elements", "bare text", {}},
      {"collapses white space", "<p>  Many\n   spaces\there  </p><p></p>", {"Many spaces here"}},
      {"list between paragraphs",
       "<p>Intro</p><ul><li>One</li><li>Two</li></ul><p>Outro</p>",
       {"Intro", "\u2022 One\n\u2022 Two", "Outro"}},
      {"list inside a paragraph", "<p>Intro<ul><li>One</li></ul></p>", {"Intro\n\u2022 One"}},
      {"list without paragraph", "<ul><li> One </li><li>Two\n  lines</li></ul>", {"\u2022 One\n\u2022 Two lines"}},
      {"item holding paragraphs",
       "<ul><li><p>One</p></li><li><p>Two</p></li></ul>",
       {"\u2022 One", "\u2022 Two"}},
      {"undefined entity keeps what came before", "<p>Intro</p><p>x&nbsp;y</p>", {"Intro", "x"}},
      {"text outside paragraphs is dropped", "lead<p>Body</p>tail", {"Body"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paragraphsFromMarkup(c.markup), c.expected) << c.name;
    EXPECT_EQ(ReadMarkup(c.markup).Paragraphs, c.expected) << c.name;
  }
}

TEST(NormalizeParagraphTest, KeepsBulletLinesAndCollapsesTheRest) {
  // The no-break space and the em space are white space too, found by decoding the character and
  // not by the ASCII check.
  EXPECT_EQ(normalizeParagraph("  a \n b\u00a0\u2003c  "), "a b c");
  // A line feed survives only directly before a bullet, and the space pending in front of it is
  // dropped.
  EXPECT_EQ(normalizeParagraph("Intro  \n\u2022 One \n\u2022 Two"), "Intro\n\u2022 One\n\u2022 Two");
  // The line feed before the bullet is written out first and then removed by the final trim.
  EXPECT_EQ(normalizeParagraph("\n\u2022 First"), "\u2022 First");
  EXPECT_EQ(normalizeParagraph(" \t\n"), "");
}

// Sizes in the tests below are bytes, so a unit such as "é" adds two for each repeat.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SplitSummaryTest, CutsLongFirstParagraphsAtASpace) {
  // The last space within the first 200 bytes is at 150.
  const std::string first = Repeat("a", 149) + "." + " " + Repeat("b", 149);
  // 149 + 1 + 1 + 149 bytes; the positions used below depend on this.
  ASSERT_EQ(first.size(), 300u);
  SummarySplit split = SplitSummary("<p>" + first + "</p><p>More</p>", 200);
  // 150 is above half of 200, so the cut falls at the space; the full stop left at the end is then
  // removed, leaving 149 letters.
  EXPECT_EQ(split.Summary, Repeat("a", 149) + "\u2026");
  EXPECT_EQ(split.Text, first + "\nMore");
}

TEST(SplitSummaryTest, CutsAtTheMaximumWithoutASpaceInTheSecondHalf) {
  const std::string first = Repeat("a", 50) + " " + Repeat("b", 249);
  // The space at 50 is not above 100, so cutting there would lose too much and the limit itself is
  // used.
  EXPECT_EQ(SplitSummary(first, 200).Summary, first.substr(0, 200) + "\u2026");
  // A space exactly at half the maximum is not after it.
  const std::string at_half = Repeat("a", 100) + " " + Repeat("b", 199);
  EXPECT_EQ(SplitSummary(at_half, 200).Summary, at_half.substr(0, 200) + "\u2026");
}

TEST(SplitSummaryTest, NeverCutsInsideACharacter) {
  const std::string first = Repeat("a", 199) + Repeat("\u00e9", 50);  // byte 200 is inside "é"
  // The first "é" takes bytes 199 and 200, so a cut after 200 bytes would split it; the cut moves
  // back to 199.
  EXPECT_EQ(SplitSummary(first, 200).Summary, Repeat("a", 199) + "\u2026");
}

TEST(SplitSummaryTest, ShortParagraphsStayWhole) {
  const std::string exact = Repeat("x", 200);
  // Only a text longer than the limit is cut, so exactly 200 bytes get no ellipsis.
  EXPECT_EQ(SplitSummary(exact, 200).Summary, exact);
  EXPECT_EQ(SplitSummary("", 200), SummarySplit{});
  // Reading ends at the undefined entity before any text is gathered, and empty text gives an
  // empty split.
  EXPECT_EQ(SplitSummary("<p>&nbsp;</p>", 200), SummarySplit{});
  // A limit of 0 means no limit.
  EXPECT_EQ(SplitSummary(Repeat("y", 300), 0).Summary, Repeat("y", 300));
}

TEST(SplitSummaryTest, TrimsTrailingPunctuationBeforeTheEllipsis) {
  const std::string first = Repeat("a", 150) + ",;: " + Repeat("b", 100);
  // The cut at the space, byte 153, leaves ",;:" at the end, and the marks are removed one by one.
  EXPECT_EQ(SplitSummary(first, 200).Summary, Repeat("a", 150) + "\u2026");
}

TEST(SplitPlainSummaryTest, FirstParagraphEndsAtABlankLineElseALineFeed) {
  // The blank line is looked for first, so the earlier single line feed stays inside the summary.
  EXPECT_EQ(SplitPlainSummary("Sum\nline two\n\nrest", 200), (SummarySplit{"Sum\nline two", "Sum\nline two\n\nrest"}));
  EXPECT_EQ(SplitPlainSummary("Sum\nrest", 200), (SummarySplit{"Sum", "Sum\nrest"}));
  // Plain text is not read as markup.
  EXPECT_EQ(SplitPlainSummary("A & <b>", 200), (SummarySplit{"A & <b>", "A & <b>"}));
}

TEST(MarkupRobustnessTest, ArbitraryFragmentsEndCleanly) {
  // Fragments of markup glued at random: every reading must end, and never read
  // outside its input (the sanitizer build checks the latter).
  const std::vector<std::string> fragments = {"<p>", "</p>", "<li>", "</li>", "<ul>", "</ul>", "<br/>", "<a x='1'>",
                                           "</a>", "&amp;", "&#x263A;", "&#0;", "&nbsp;", "&", "<", ">", "]]>",
                                           "<![CDATA[", "]]", "<!--", "-->", "<?pi", "?>", "<!DOCTYPE x [", "\r\n",
                                           "\xc3", "\xa9", "text", " ", "\u2022", "\n\n", "</root>", "<root>"};
  // A fixed seed and plain remainders give the same fragments on every run and platform, so a
  // failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string markup;
    // 0 to 11 fragments, so empty markup is covered as well.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) markup += fragments[rng() % fragments.size()];
    const std::string plain = StripMarkup(markup);
    EXPECT_EQ(ReadMarkup(markup).Plain, plain) << markup;
    EXPECT_EQ(ReadMarkup(markup).Paragraphs, paragraphsFromMarkup(markup)) << markup;
    const SummarySplit split = SplitSummary(markup, 5);
    // The limit applies to the text before the ellipsis, which adds three bytes: at most 8 in all.
    EXPECT_LE(split.Summary.size(), 5 + std::string_view("\u2026").size()) << markup;
  }
}

}  // namespace
}  // namespace appstream
