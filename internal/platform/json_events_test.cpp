#include "internal/platform/json_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/utf8.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes down every value it is shown, entering the containers `enter` picks.
class Recorder final : public JsonEvents {
 public:
  explicit Recorder(std::function<bool(const JsonValue&)> enter = [](const JsonValue&) { return true; })
      : enter_(std::move(enter)) {}

  bool Value(JsonValue& value) override {
    std::string line = std::string(value.key) + "=" + std::string(JsonKindName(value.kind));
    if (value.kind == JsonKind::kBoolean) line += value.boolean ? ":true" : ":false";
    if (value.integer) line += ":" + std::to_string(*value.integer);
    if (value.text != nullptr) line += ":" + *value.text;
    seen.push_back(line);
    return enter_(value);
  }
  void End() override { seen.push_back("end"); }

  std::vector<std::string> seen;

 private:
  std::function<bool(const JsonValue&)> enter_;
};

// Each text fails with its fault as the scan tells it, before the reader has
// seen any value.
void ExpectToldByTheScan(std::span<const std::pair<std::string, std::string>> cases) {
  for (const auto& [text, fault] : cases) {
    Recorder recorder;
    auto read = ReadJsonEvents(text, recorder);
    ASSERT_FALSE(read) << fault;
    EXPECT_EQ(read.error().Text(), "invalid JSON: " + fault);
    EXPECT_THAT(recorder.seen, ElementsAre());
  }
}

TEST(JsonEventsTest, ShowsEachValueWithItsKeyAndEntersWhatTheReaderPicks) {
  Recorder all;
  ASSERT_TRUE(ReadJsonEvents(R"({"a":[1,-2,1.5,18446744073709551615],"b":{"c":"x\ny","d":null},"e":true})", all));
  EXPECT_THAT(all.seen, ElementsAre("=object", "a=array", "=number:1", "=number:-2", "=number", "=number", "end",
                                    "b=object", "c=string:x\ny", "d=null", "end", "e=boolean:true", "end"));

  // Containers not entered are passed over with everything in them, keys included.
  Recorder top([](const JsonValue& value) { return value.key.empty(); });
  ASSERT_TRUE(ReadJsonEvents(R"({"a":[{"k":[[1]]}],"b":{"c":{}},"e":"z"})", top));
  EXPECT_THAT(top.seen, ElementsAre("=object", "a=array", "b=object", "e=string:z", "end"));

  // Inside a list, after a member's object, a value has no key.
  Recorder list;
  ASSERT_TRUE(ReadJsonEvents(R"([{"k":1},2])", list));
  EXPECT_THAT(list.seen, ElementsAre("=array", "=object", "k=number:1", "end", "=number:2", "end"));
}

TEST(JsonEventsTest, BlanksOutsideStringsAreBlanksAndInsideThemFaults) {
  Recorder blanks;
  ASSERT_TRUE(ReadJsonEvents("\t{\r\n\"a\\\"\\\\\" :\n[ \"\\t\" ]\n}\n", blanks));
  EXPECT_THAT(blanks.seen, ElementsAre("=object", "a\"\\=array", "=string:\t", "end", "end"));

  for (const char* raw : {"[\"a\tb\"]", "[\"a\nb\"]", "[\"\\\"\n\"]"}) {
    Recorder recorder;
    auto read = ReadJsonEvents(raw, recorder);
    ASSERT_FALSE(read) << raw;
    EXPECT_THAT(read.error().Text(), HasSubstr("control character")) << raw;
  }
}

TEST(JsonEventsTest, AFaultIsToldShortly) {
  Recorder recorder;
  auto read = ReadJsonEvents("[\n\n x]", recorder);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(), StartsWith("invalid JSON: parse error at line 1, column 5: syntax error"));
  EXPECT_THAT(recorder.seen, ElementsAre("=array"));

  // The account repeats what was read, in UTF-8 whatever the text held: an
  // error text may go on the bus.
  auto not_utf8 = ReadJsonEvents("[\"a\xff\"]", recorder);
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error().Text(), EndsWith("ill-formed UTF-8 byte; last read: '\"a\uFFFD'"));

  EXPECT_FALSE(ReadJsonEvents("", recorder));
  EXPECT_FALSE(ReadJsonEvents("{} {}", recorder));
  EXPECT_FALSE(ReadJsonEvents("[1e999]", recorder));
}

// An answer is the whole of its bytes: a NUL does not end it where a token
// may begin (the parser's end of a C string), and inside a text it is a
// control byte.
TEST(JsonEventsTest, ANulByteEndsNoDocument) {
  using namespace std::string_literals;
  const std::string long_text(1000, 't');
  const std::pair<std::string, std::string> cases[] = {
      {"{}\0\xff\xfe\x80"s, "a NUL byte at byte 2"},
      {"[1]\0[2]"s, "a NUL byte at byte 3"},
      {"{\"a\":true}\0"s, "a NUL byte at byte 10"},
      {"[1,\0 2]"s, "a NUL byte at byte 3"},
      {"[\"" + long_text + "\"]\0{}"s, "a NUL byte at byte 1004"},
  };
  ExpectToldByTheScan(cases);

  Recorder recorder;
  auto in_text = ReadJsonEvents("[\"a\0b\"]"s, recorder);
  ASSERT_FALSE(in_text);
  EXPECT_THAT(in_text.error().Text(), HasSubstr("control character U+0000"));
}

// The parser's account repeats the bytes of an ill-formed UTF-8 sequence,
// each of which the cleaning makes three: wherever they stand against the
// cut, the account kept is at most 240 bytes of UTF-8.
TEST(JsonEventsTest, TheAccountOfAFaultStaysWithinItsBoundOnceCleaned) {
  for (std::size_t length = 0; length <= 240; ++length) {
    Recorder recorder;
    auto read = ReadJsonEvents("[\"" + std::string(length, 't') + "\xF0\x90\x80\xFF\"]", recorder);
    ASSERT_FALSE(read) << length;
    const std::string text = read.error().Text();
    ASSERT_THAT(text, StartsWith("invalid JSON: "));
    const std::string_view account = std::string_view(text).substr(std::string_view("invalid JSON: ").size());
    EXPECT_LE(account.size(), 240u) << length;
    EXPECT_TRUE(base::IsValidUTF8(account)) << length;
  }
}

// Deep inside one token (the parser's record runs from the last text or
// number through blanks, brackets and literals), a fault is found before the
// parser reads the text, and told without the token.
TEST(JsonEventsTest, AFaultDeepInATokenIsToldWithoutIt) {
  const std::string long_text(1000, 't');
  const std::string blanks(1000, '\n');
  const std::pair<std::string, std::string> cases[] = {
      {"[" + blanks + "x]", "a byte that begins no token at byte 1001"},
      {"[" + blanks + "tru]", "a misspelt literal at byte 1004"},
      {"[\"" + long_text + "\"" + blanks + "nul]", "a misspelt literal at byte 2006"},
      {"[1" + std::string(1000, '0') + "]", "a number too large for a double at byte 1002"},
      {"[1" + std::string(1000, '0') + ".x]", "a malformed number at byte 1003"},
      {"[1" + std::string(1000, '0') + "e]", "a malformed number at byte 1003"},
      {"[\"" + long_text, "a text without its closing quote at byte 1002"},
      {"[\"" + long_text + "\t\"]", "a control byte in a text at byte 1002"},
      {"[\"" + long_text + "\\x\"]", "a bad escape in a text at byte 1004"},
      {"[\"" + long_text + "\\u12g4\"]", "a bad escape in a text at byte 1006"},
      {"[\"" + long_text + "\\udc00\"]", "an unpaired surrogate escape in a text at byte 1008"},
      {"[\"" + long_text + "\\ud800\\u0041\"]", "an unpaired surrogate escape in a text at byte 1014"},
      {"[\"" + long_text + "\xc0\xaf\"]", "bytes that are not UTF-8 in a text at byte 1002"},
      {"[\"" + long_text + "\xed\xa0\x80\"]", "bytes that are not UTF-8 in a text at byte 1002"},
  };
  ExpectToldByTheScan(cases);
}

// What the parser takes is read, however long its tokens: the search for
// faults knows every escape, UTF-8 and every form of number.
TEST(JsonEventsTest, LongTokensWithoutAFaultAreRead) {
  const std::string long_text(1000, 't');
  const std::string digits(1000, '7');
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF[\"" + long_text + "\"]", "=string:" + long_text},
      {"[\"" + long_text + R"(\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00)" + "\"]",
       "=string:" + long_text + "\"\\/\b\f\n\r\t\u00e9\U0001F600"},
      {"[\"" + long_text + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
       "=string:" + long_text + "\u00e9\u20ac\U0001F600"},
      {"[0." + digits + "e-5]", "=number"},
      {"[-0.000" + digits + "E+3]", "=number"},
      {"[1" + digits + "e-1000]", "=number"},
      {"[0.0" + std::string(1000, '0') + "1e320]", "=number"},
      {"[1" + std::string(299, '0') + "]", "=number"},
      {"[" + std::string(400, ' ') + "true,false,null" + std::string(400, ' ') + "]", "=boolean:true"},
  };
  for (const auto& [text, first] : cases) {
    Recorder recorder;
    auto read = ReadJsonEvents(text, recorder);
    ASSERT_TRUE(read) << first.substr(0, 40) << ": " << read.error().Text();
    ASSERT_GE(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[1], first);
  }
}

}  // namespace
}  // namespace platform
