/*
 * Checks how the splitter cuts lines, what it drops and where its limit lies. Each test sends
 * chunks through Split, which feeds them in order, finishes and returns the lines with the
 * overflow flag. Chunk borders are chosen so that lines end in Feed as well as in Finish.
 */
#include "internal/platform/line_splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using ::testing::ElementsAre;

struct Collected {
  std::vector<std::string> lines;
  bool overflowed = false;
};

// Feeds `chunks` in order, then ends the input.
Collected Split(std::size_t limit, const std::vector<std::string>& chunks) {
  Collected result;
  // Copies each line, because the view may point into the splitter's own buffer, which is cleared
  // after the call.
  LineSplitter splitter(limit, [&](std::string_view line) { result.lines.emplace_back(line); });
  for (const std::string& chunk : chunks) splitter.Feed(chunk);
  splitter.Finish();
  result.overflowed = splitter.overflowed();
  return result;
}

// In the split case "\nwor" starts with the line feed, so the carriage return dropped is the one
// kept from the chunk before.
TEST(LineSplitterTest, SplitsAtLineFeedsAndDropsOneCarriageReturnBeforeThem) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain lines", {"a\nb\n"}, {"a", "b"}},
      {"last line without line feed", {"a\nb"}, {"a", "b"}},
      {"empty lines kept", {"\n\nx\n"}, {"", "", "x"}},
      {"carriage return before line feed", {"a\r\nb\r\r\n"}, {"a", "b\r"}},
      {"carriage return inside a line", {"50%\r60%\n"}, {"50%\r60%"}},
      {"last line ending in carriage return", {"a\nb\r"}, {"a", "b"}},
      {"line split across chunks", {"hel", "lo\r", "\nwor", "ld"}, {"hello", "world"}},
      {"no input", {}, {}},
      {"only a line feed", {"\n"}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(100, c.chunks).lines, c.lines) << c.name;
  }
}

// The first line ends in Feed and the second in Finish; 16 bytes pass since the line feed is not
// counted.
TEST(LineSplitterTest, LineOfExactlyTheLimitIsHandedOut) {
  const std::string exact(16, 'x');
  const Collected result = Split(16, {exact + "\n", exact});
  EXPECT_THAT(result.lines, ElementsAre(exact, exact));
  EXPECT_FALSE(result.overflowed);
}

// The first 10 bytes fit and wait; the next 7 make 17, over 16. "after" is lost with the rest of
// that chunk, "more" on the next Feed.
TEST(LineSplitterTest, FirstLineOverTheLimitEndsTheLinesButInputIsStillAccepted) {
  const std::string too_long(17, 'x');
  // The long line arrives in pieces, and more lines follow it.
  const Collected result = Split(16, {"before\n", too_long.substr(0, 10), too_long.substr(10) + "\nafter\n", "more"});
  EXPECT_THAT(result.lines, ElementsAre("before"));
  EXPECT_TRUE(result.overflowed);
}

// Feed already refuses the 7 bytes, so Finish has nothing to hand out.
TEST(LineSplitterTest, OverlongLastLineWithoutLineFeedIsDropped) {
  const Collected result = Split(4, {"ok\n", "toolong"});
  EXPECT_THAT(result.lines, ElementsAre("ok"));
  EXPECT_TRUE(result.overflowed);
}

}  // namespace
}  // namespace platform
