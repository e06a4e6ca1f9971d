/*
 * Writes texts and then numbers into one buffer and reads them back in the same order, since
 * nothing in the buffer says which kind comes next.
 */
#include "internal/platform/packed_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace platform {
namespace {

TEST(PackedTextsTest, ReadBackAsWrittenAndAsLongAsSaid) {
  // 127 is the longest length that fits one 7-bit group, 128 needs two and 20000, above 16383,
  // three.
  const std::string texts[] = {"", "a", std::string(127, 'b'), std::string(128, 'c'), std::string(20000, 'd')};
  const std::uint64_t numbers[] = {0, 1, 127, 128, 300, UINT64_MAX};
  std::string packed;
  std::size_t expected_size = 0;
  for (const std::string& text : texts) {
    AppendPackedText(packed, text);
    expected_size += PackedTextSize(text.size());
    EXPECT_EQ(packed.size(), expected_size) << text.size();
  }
  for (const std::uint64_t number : numbers) AppendPackedNumber(packed, number);

  std::size_t at = 0;
  for (const std::string& text : texts) EXPECT_EQ(ReadPackedText(packed, at), text);
  for (const std::uint64_t number : numbers) EXPECT_EQ(ReadPackedNumber(packed, at), number);
  EXPECT_EQ(at, packed.size());
}

}  // namespace
}  // namespace platform
