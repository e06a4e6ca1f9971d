/*
 * Draws 100 UUIDs and checks the form of each and that no two are equal.
 */
#include "pkg/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(UuidTest, Version4LowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    // The top two bits of this digit are the variant, 10 in binary, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace base
