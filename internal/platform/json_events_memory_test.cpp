// What reading a faulty answer costs: the allocations of the reading thread
// are counted while the reader reads a text that fails deep inside one
// token, where the parser's account of the fault would hold that token over
// and over, or only after a NUL byte that follows a long document. Last run
// (optimized, 1 MiB tokens): nothing beside the text, where the parser's
// account took 6.8 to 10.6 times it; a fault of the structure after a long
// text, which the parser tells, 6.7.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/platform/json_events.h"
#include "testing/counted_allocations.h"

namespace platform {
namespace {

// Enters everything and keeps nothing.
class Passer final : public JsonEvents {
 public:
  bool Value(JsonValue&) override { return true; }
  void End() override {}
};

// Just over a power of two: the parser's buffers, which double as they grow,
// are then twice what they hold.
constexpr std::size_t kBytes = (1 << 20) + 64;

// `middle` made of `item` repeated to `bytes`, between `head` and `tail`.
std::string Around(std::string_view head, std::string_view item, std::size_t bytes, std::string_view tail) {
  std::string text(head);
  while (text.size() < head.size() + bytes) text += item;
  text += tail;
  return text;
}

TEST(JsonEventsMemoryTest, AFaultDeepInATokenCostsLessThanEightTimesTheText) {
  const std::pair<const char*, std::string> cases[] = {
      {"a number too large for a double", Around("[1", "0", kBytes, "]")},
      {"a long number cut short", Around("[1", "0", kBytes, ".x]")},
      {"a long text ending in a control byte", Around("[\"", "t", kBytes, "\x01\"]")},
      {"a long text ending in a byte that is not UTF-8", Around("[\"", "t", kBytes, "\xff\"]")},
      {"a long text ending in a bad escape", Around("[\"", "t", kBytes, "\\x\"]")},
      {"a long text never closed", Around("[\"", "t", kBytes, "")},
      {"escaped line ends, then a control byte", Around("[\"", "\\n", kBytes, "\x01\"]")},
      {"blanks, then a bad byte", Around("[", " ", kBytes, "x]")},
      {"line ends, then a bad byte", Around("[", "\n", kBytes, "x]")},
      {"brackets, then a bad byte", Around("", "[", kBytes, "x")},
      {"literals, then a misspelt one", Around("[", "true,", kBytes, "tru]")},
      {"a long text where a name's colon belongs", Around("{\"k\" \"", "t", kBytes, "\"}")},
      {"a long name never followed by its value", Around("{\"", "t", kBytes, "\":")},
      {"a document, then a NUL and a second one", Around("[", "true,", kBytes, "true]") + std::string("\0[1]", 4)},
  };
  for (const auto& [shape, body] : cases) {
    Passer passer;
    std::size_t peak = 0;
    {
      testing_support::CountedAllocations counted;
      auto read = ReadJsonEvents(body, passer);
      peak = counted.Peak();
      ASSERT_FALSE(read) << shape;
      EXPECT_LT(read.error().Text().size(), 320u) << shape;
    }
    const double times = static_cast<double>(peak) / static_cast<double>(body.size());
    std::printf("%s: a peak of %.2f times the text\n", shape, times);
    EXPECT_LT(times, 8) << shape;
  }
}

}  // namespace
}  // namespace platform
