// Minimal UTF-8 decoding with the rules Go uses: invalid, overlong and
// surrogate sequences decode as one byte of kRuneError.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 for an invalid byte
};

// Decodes the rune starting at s[i]; i must be < s.size().
DecodedRune DecodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
bool IsValidUTF8(std::string_view text);

// `text` with every byte that does not start a valid UTF-8 sequence replaced
// by U+FFFD, one replacement per bad byte.
std::string ScrubUTF8(std::string_view text);

// The longest prefix of s that is at most max_bytes long and does not end
// inside a multi-byte character.
std::string_view CutAtCharBoundary(std::string_view s, std::size_t max_bytes);

}  // namespace base
