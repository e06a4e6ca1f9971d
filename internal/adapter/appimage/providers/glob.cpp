#include "internal/adapter/appimage/providers/glob.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "pkg/base/utf8.h"

namespace providers {
namespace {

constexpr char32_t kLastRune = std::numeric_limits<char32_t>::max();

struct Range {
  char32_t lo;
  char32_t hi;
};

// One element of a pattern: a run ("*"), or one character of some ranges.
struct Element {
  bool run = false;
  std::vector<Range> ranges;
};

std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    runes.push_back(d.rune);
    i += d.width;
  }
  return runes;
}

// Every character outside the ranges.
std::vector<Range> Complement(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  std::vector<Range> outside;
  char32_t next = 0;  // the first character not yet known to be inside
  for (const Range& r : ranges) {
    if (r.lo > next) outside.push_back(Range{next, r.lo - 1});
    if (r.hi == kLastRune) return outside;
    next = std::max<char32_t>(next, r.hi + 1);
  }
  outside.push_back(Range{next, kLastRune});
  return outside;
}

// Reads one class character at `i` (an escape included); "-" and "]" must be escaped.
std::optional<char32_t> ClassChar(const std::vector<char32_t>& p, std::size_t& i) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return std::nullopt;
  if (p[i] == U'\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

// Reads the class that starts after the "[" at `i`.
std::optional<Element> ParseClass(const std::vector<char32_t>& p, std::size_t& i) {
  bool negated = false;
  if (i < p.size() && p[i] == U'^') {
    negated = true;
    ++i;
  }
  std::vector<Range> ranges;
  bool empty = true;
  while (true) {
    if (i < p.size() && p[i] == U']' && !empty) {
      ++i;
      return Element{.ranges = negated ? Complement(std::move(ranges)) : std::move(ranges)};
    }
    auto lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (i < p.size() && p[i] == U'-') {
      ++i;
      auto upper = ClassChar(p, i);
      if (!upper) return std::nullopt;
      hi = *upper;
    }
    empty = false;
    if (*lo <= hi) ranges.push_back(Range{*lo, hi});  // a reversed range takes nothing
  }
}

std::optional<std::vector<Element>> Parse(const std::vector<char32_t>& p) {
  std::vector<Element> elements;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i++];
    if (c == U'*') {
      // Two runs in a row take what one takes.
      if (elements.empty() || !elements.back().run) elements.push_back(Element{.run = true, .ranges = {}});
    } else if (c == U'?') {
      elements.push_back(Element{.run = false, .ranges = {{0, U'/' - 1}, {U'/' + 1, kLastRune}}});
    } else if (c == U'[') {
      auto cls = ParseClass(p, i);
      if (!cls) return std::nullopt;
      elements.push_back(std::move(*cls));
    } else if (c == U'\\') {
      if (i >= p.size()) return std::nullopt;
      elements.push_back(Element{.ranges = {{p[i], p[i]}}});
      ++i;
    } else {
      elements.push_back(Element{.ranges = {{c, c}}});
    }
  }
  return elements;
}

}  // namespace

Glob::Glob(std::string_view pattern) {
  const auto elements = Parse(Runes(pattern));
  if (!elements) {
    malformed_ = true;
    return;
  }
  elements_ = elements->size();
  words_ = elements_ / 64 + 1;
  runs_.assign(words_, 0);

  starts_ = {0};
  for (const Element& e : *elements) {
    for (const Range& r : e.ranges) {
      starts_.push_back(r.lo);
      if (r.hi != kLastRune) starts_.push_back(r.hi + 1);
    }
  }
  std::sort(starts_.begin(), starts_.end());
  starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
  const auto range_of = [&](char32_t c) {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), c) - starts_.begin() - 1);
  };

  takes_.assign(starts_.size() * words_, 0);
  for (std::size_t i = 1; i <= elements_; ++i) {
    const Element& e = (*elements)[i - 1];
    const Word bit = Word{1} << (i % 64);
    if (e.run) {
      runs_[i / 64] |= bit;
      continue;
    }
    ++singles_;
    for (const Range& r : e.ranges) {
      for (std::size_t k = range_of(r.lo); k <= range_of(r.hi); ++k) takes_[k * words_ + i / 64] |= bit;
    }
  }
  for (char32_t c = 0; c < ascii_.size(); ++c) ascii_[c] = static_cast<std::uint32_t>(range_of(c));
}

const Glob::Word* Glob::Takes(char32_t c) const {
  const std::size_t range =
      c < ascii_.size() ? ascii_[c]
                        : static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), c) - starts_.begin() - 1);
  return &takes_[range * words_];
}

bool Glob::Matches(std::string_view name) const {
  // Each element that takes one character takes at least one byte.
  if (malformed_ || name.size() < singles_) return false;

  // Bit i of the states: the first i elements match the characters read. A
  // run may take no character, so the state before one is also the state
  // after it; runs never follow each other, so one step of that is enough.
  std::vector<Word> states(words_, 0);
  states[0] = 1 | (runs_[0] & 2);
  // States only move forward, by one element a character: only the words
  // [low, high) hold any, and a character reaches one word further at most.
  std::size_t low = 0;
  std::size_t high = 1;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const base::DecodedRune d = byte < 0x80 ? base::DecodedRune{byte, 1} : base::DecodeRune(name, i);
    i += d.width;
    const Word* takes = Takes(d.rune);
    const Word runs_take = d.rune == U'/' ? 0 : ~Word{0};
    const std::size_t end = std::min(words_, high + 1);
    Word carry = 0;        // the top bit of the word before, before this character
    Word moved_carry = 0;  // the same after it
    for (std::size_t w = low; w < end; ++w) {
      const Word s = states[w];
      const Word moved = (((s << 1) | carry) & takes[w]) | (s & runs_[w] & runs_take);
      states[w] = moved | (((moved << 1) | moved_carry) & runs_[w]);
      carry = s >> 63;
      moved_carry = moved >> 63;
    }
    high = end;
    while (high > low && states[high - 1] == 0) --high;
    while (low < high && states[low] == 0) ++low;
    if (low == high) return false;
  }
  return (states[elements_ / 64] >> (elements_ % 64)) & 1;
}

}  // namespace providers
