/*
 * Builds escaped text byte by byte: a kept byte is copied and any other becomes a percent sign and
 * two uppercase hexadecimal digits.
 */
#include "internal/adapter/appimage/providers/percent_encoding.h"

namespace providers {

std::string PercentEncode(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || also_kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space, 0x20, gives the digits 2 and 0, so "a b" becomes "a%20b".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace providers
