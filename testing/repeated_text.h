// Large bodies of one small shape repeated, for the tests of what reading a
// hostile answer costs.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// `head`, then `item` over and over joined by commas until there are about
// `bytes`, then `tail`.
inline std::string RepeatedText(std::size_t bytes, const std::string& head, const std::string& item,
                                const std::string& tail) {
  std::string text = head + item;
  while (text.size() < bytes) text += "," + item;
  return text + tail;
}

}  // namespace testing_support
