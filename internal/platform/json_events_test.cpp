#include "internal/platform/json_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {
namespace {

using ::testing::ElementsAre;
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
  auto read = ReadJsonEvents("[" + std::string(100000, '\n') + "x]", recorder);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(), StartsWith("invalid JSON: parse error at line 1, column 100002: syntax error"));
  EXPECT_LT(read.error().Text().size(), 300u);
  EXPECT_THAT(recorder.seen, ElementsAre("=array"));

  EXPECT_FALSE(ReadJsonEvents("", recorder));
  EXPECT_FALSE(ReadJsonEvents("{} {}", recorder));
  EXPECT_FALSE(ReadJsonEvents("[1e999]", recorder));
}

}  // namespace
}  // namespace platform
