#include "internal/adapter/appimage/providers/glob.h"

#include <optional>
#include <vector>

#include "pkg/base/utf8.h"

namespace providers {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

struct Token {
  enum Kind { kLiteral, kAnyOne, kAnyRun, kClass };

  explicit Token(Kind k, char32_t literal = 0) : kind(k), rune(literal) {}

  Kind kind;
  char32_t rune = 0;          // kLiteral
  bool negated = false;       // kClass
  std::vector<Range> ranges;  // kClass

  bool Matches(char32_t c) const {
    switch (kind) {
      case kLiteral:
        return c == rune;
      case kAnyOne:
        return c != U'/';
      case kClass: {
        bool in = false;
        for (const Range& r : ranges) in = in || (r.lo <= c && c <= r.hi);
        return in != negated;
      }
      case kAnyRun:
        break;
    }
    return false;
  }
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

// Reads one class character at `i` (an escape included); "-" and "]" must be escaped.
std::optional<char32_t> ClassChar(const std::vector<char32_t>& p, std::size_t& i) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return std::nullopt;
  if (p[i] == U'\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

// Reads the class that starts after the "[" at `i`.
std::optional<Token> ParseClass(const std::vector<char32_t>& p, std::size_t& i) {
  Token token(Token::kClass);
  if (i < p.size() && p[i] == U'^') {
    token.negated = true;
    ++i;
  }
  while (true) {
    if (i < p.size() && p[i] == U']' && !token.ranges.empty()) {
      ++i;
      return token;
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
    token.ranges.push_back(Range{*lo, hi});
  }
}

std::optional<std::vector<Token>> Parse(const std::vector<char32_t>& p) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i++];
    if (c == U'*') {
      tokens.push_back(Token(Token::kAnyRun));
    } else if (c == U'?') {
      tokens.push_back(Token(Token::kAnyOne));
    } else if (c == U'[') {
      auto cls = ParseClass(p, i);
      if (!cls) return std::nullopt;
      tokens.push_back(std::move(*cls));
    } else if (c == U'\\') {
      if (i >= p.size()) return std::nullopt;
      tokens.push_back(Token(Token::kLiteral, p[i++]));
    } else {
      tokens.push_back(Token(Token::kLiteral, c));
    }
  }
  return tokens;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  const auto tokens = Parse(Runes(pattern));
  if (!tokens) return false;
  const std::vector<char32_t> text = Runes(name);
  const std::size_t n = text.size();

  // matched[j]: the tokens so far can match exactly the first j characters.
  std::vector<bool> matched(n + 1, false);
  matched[0] = true;
  for (const Token& token : *tokens) {
    std::vector<bool> next(n + 1, false);
    for (std::size_t j = 0; j <= n; ++j) {
      if (token.kind == Token::kAnyRun) {
        // A run extends the previous match over characters other than "/".
        next[j] = matched[j] || (j > 0 && next[j - 1] && text[j - 1] != U'/');
      } else {
        next[j] = j > 0 && matched[j - 1] && token.Matches(text[j - 1]);
      }
    }
    matched = std::move(next);
  }
  return matched[n];
}

}  // namespace providers
