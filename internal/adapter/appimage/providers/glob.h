// Shell-style file-name patterns as the update sources write them:
//
//   *       any run of characters other than "/"
//   ?       one character other than "/"
//   [...]   one character of a class: ranges with "-", negation with a
//           leading "^"; "]" and "-" are written "\]" and "\-" inside
//   \c      the character c itself
//
// Characters are UTF-8 code points. A malformed pattern (an unclosed or empty
// class, a bare "-" or "]" in a class, a trailing "\") matches nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace providers {

// A pattern read once, then matched against any number of names.
//
// The pattern is run as a set of states, one bit per pattern element, that
// every character of the name moves forward at once: a match costs the
// name's length times one step per 64 elements, whatever the two hold (no
// backtracking). Reading a pattern of n bytes takes up to about n * n / 14
// bytes (a set of bits for each range of characters it tells apart: 75 KiB
// for 1 KiB), so the caller bounds its length.
class Glob {
 public:
  explicit Glob(std::string_view pattern);

  // Whether the whole name matches.
  bool Matches(std::string_view name) const;

 private:
  using Word = std::uint64_t;

  // The bits, one word after another, of the elements taking `c`.
  const Word* Takes(char32_t c) const;

  bool malformed_ = false;
  std::size_t elements_ = 0;  // state i: the first i elements are matched
  std::size_t words_ = 1;     // words of one set of states (elements_ + 1 bits)
  std::size_t singles_ = 0;   // elements taking one character: the fewest characters a match needs
  std::vector<Word> runs_;    // the "*" elements
  // The characters cut into ranges that every element takes whole or not at
  // all: starts_[k] begins range k, which the elements in takes_[k * words_ ...]
  // take; ascii_ holds the range of each ASCII character.
  std::vector<char32_t> starts_;
  std::vector<Word> takes_;
  std::array<std::uint32_t, 128> ascii_{};
};

}  // namespace providers
