/*
 * Packs numbers and length-prefixed texts into one string and reads them back in the order
 * written, `at` moving past each item.
 */
#include "internal/platform/packed_texts.h"

namespace platform {

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02, and
// 0 still takes one byte.
void AppendPackedNumber(std::string& out, std::uint64_t number) {
  do {
    const auto group = static_cast<unsigned char>(number & 0x7f);
    number >>= 7;
    out += static_cast<char>(number > 0 ? (group | 0x80) : group);
  } while (number > 0);
}

std::uint64_t ReadPackedNumber(std::string_view packed, std::size_t& at) {
  std::uint64_t number = 0;
  for (int shift = 0;; shift += 7) {
    const auto group = static_cast<unsigned char>(packed[at++]);
    number |= static_cast<std::uint64_t>(group & 0x7f) << shift;
    if ((group & 0x80) == 0) return number;
  }
}

// Must agree with AppendPackedText: 200 bytes need two for the length, so 202.
std::size_t PackedTextSize(std::size_t length) {
  std::size_t size = length + 1;
  for (; length > 0x7f; length >>= 7) ++size;
  return size;
}

void AppendPackedText(std::string& out, std::string_view text) {
  AppendPackedNumber(out, text.size());
  out.append(text);
}

std::string_view ReadPackedText(std::string_view packed, std::size_t& at) {
  const std::size_t length = ReadPackedNumber(packed, at);
  const std::string_view text = packed.substr(at, length);
  at += length;
  return text;
}

}  // namespace platform
