/*
 * Runs BusText over a table of inputs, some that must come back unchanged and some in which bytes
 * or code points must turn into U+FFFD.
 */
#include "internal/adapter/dbus/bus_text.h"

#include <gtest/gtest.h>

#include <string>

namespace dbus {
namespace {

TEST(BusTextTest, ReplacesWhatCannotTravelAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string kReplacement = "\xEF\xBF\xBD";
  // The number of replacements matters. Malformed input gives one per byte, so the cut sequence E2
  // 9C gives two, while a well-formed but refused code point such as U+FFFE gives one for its
  // three bytes. U+FFFD in the input decodes to the same rune as an error but with a width of 3,
  // so it is kept.
  const Case cases[] = {
      {"", ""},
      {"Installing org.example.App 42%", "Installing org.example.App 42%"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"caf\xE9 ok", "caf" + kReplacement + " ok"},                              // Latin-1 byte
      {"\xFF\xFE", kReplacement + kReplacement},                                 // one per bad byte
      {"cut \xE2\x9C", "cut " + kReplacement + kReplacement},                    // truncated sequence
      {"\xC0\xAF", kReplacement + kReplacement},                                 // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},              // surrogate
      {std::string("a\0b", 3), "a" + kReplacement + "b"},                        // NUL
      {"x\xEF\xBF\xBEy", "x" + kReplacement + "y"},                              // U+FFFE
      {"\xEF\xB7\x90", kReplacement},                                            // U+FDD0
      {"\xF4\x8F\xBF\xBF", kReplacement},                                        // U+10FFFF
      {"\xEF\xBF\xBD", kReplacement},                                            // U+FFFD itself stays
  };
  for (const Case& c : cases) EXPECT_EQ(BusText(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace dbus
