// Minimum ages for the attributes of the Open Age Ratings Service scheme.
#include <array>
#include <string_view>

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {
namespace {

// The position in ages is the number oarsSeverityIndex returns, so the two must keep the same
// order.
struct AgeRow {
  std::string_view id;
  std::array<int64_t, 4> ages;  // none, mild, moderate, intense
};

// Ids must stay unique, because the lookup stops at the first match. Ages do not fall from left to
// right within a row, so a stronger value cannot lower the result.
constexpr AgeRow kAgeTable[] = {
    {"violence-cartoon", {0, 3, 4, 6}},
    {"violence-fantasy", {0, 3, 7, 8}},
    {"violence-realistic", {0, 4, 9, 14}},
    {"violence-bloodshed", {0, 9, 11, 18}},
    {"violence-sexual", {0, 18, 18, 18}},
    {"drugs-alcohol", {0, 11, 13, 16}},
    {"drugs-narcotics", {0, 12, 14, 17}},
    {"drugs-tobacco", {0, 10, 13, 13}},
    {"sex-nudity", {0, 12, 14, 14}},
    {"sex-themes", {0, 13, 14, 15}},
    {"language-profanity", {0, 8, 11, 14}},
    {"language-humor", {0, 3, 8, 14}},
    {"language-discrimination", {0, 9, 10, 11}},
    {"money-advertising", {0, 7, 8, 10}},
    {"money-gambling", {0, 7, 10, 18}},
    {"money-purchasing", {0, 12, 14, 15}},
    {"social-chat", {0, 4, 10, 13}},
    {"social-audio", {0, 15, 15, 15}},
    {"social-contacts", {0, 12, 12, 12}},
    {"social-info", {0, 0, 13, 13}},
    {"social-location", {0, 13, 13, 13}},
    {"sex-homosexuality", {0, 13, 14, 15}},
    {"sex-prostitution", {0, 12, 14, 18}},
    {"sex-adultery", {0, 8, 10, 18}},
    {"sex-appearance", {0, 10, 10, 15}},
    {"violence-worship", {0, 13, 15, 18}},
    {"violence-desecration", {0, 13, 15, 18}},
    {"violence-slavery", {0, 13, 15, 18}},
};

// Matching is case-sensitive after trimming. An empty or unknown value gives 0, the column that
// holds age 0 in each row.
std::size_t oarsSeverityIndex(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  if (v == "mild") return 1;
  if (v == "moderate") return 2;
  if (v == "intense") return 3;
  return 0;
}

}  // namespace

// The strictest attribute decides: violence-cartoon at moderate (4) with social-chat at intense
// (13) gives 13. Ids without a row add nothing, and rating.Type is not consulted.
int64_t contentRatingAge(const contentRating& rating) {
  int64_t age = 0;
  for (const contentAttribute& a : rating.Attributes) {
    for (const AgeRow& row : kAgeTable) {
      if (row.id == a.ID) {
        // The index is between 0 and 3, so it stays inside the four ages.
        age = std::max(age, row.ages[oarsSeverityIndex(a.Value)]);
        break;
      }
    }
  }
  return age;
}

}  // namespace appstream
