#include "internal/adapter/config/toml_guard.h"

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/utf8.h"

namespace config {
namespace {

// Whether the library's white-space table reaches its unreachable branch for
// `c`: it splits U+00A0..U+FEFF into blocks of 0x3FA code points and handles
// only some of the blocks its bit mask sends on.
bool LibraryMisreadsAsWhitespace(char32_t c) {
  if (c <= U'\xA0' || c >= U'\uFEFF' || c == U'\u3000') return false;
  const std::uint64_t block = (static_cast<std::uint64_t>(c) - 0xA0u) / 0x3FAu;
  if (((std::uint64_t{1} << block) & 0x7FFFFFFFFFFFF75Eull) != 0) return false;
  return block != 0x05 && block != 0x07;
}

// The non-ASCII horizontal white space the library does recognise.
bool IsNonAsciiSpace(char32_t c) {
  return c == U'\xA0' || c == U'\u1680' || c == U'\u180E' || (c >= U'\u2000' && c <= U'\u200B') ||
         c == U'\u202F' || c == U'\u205F' || c == U'\u2060' || c == U'\u3000' || c == U'\uFEFF';
}

bool IsBareKeyStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

std::string Describe(char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (char32_t v = c; v != 0 || hex.size() < 4; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
  return "U+" + hex;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  base::Result<void> Run() {
    // One level per open array or inline table, the document itself below
    // them; each knows whether a value is expected (after "=", or anywhere in
    // an array) or a key.
    std::vector<Level> levels = {Level{'\0', false}};
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      Level& level = levels.back();
      if (c == '\n') {
        Advance();
        if (levels.size() == 1) level.in_value = false;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
        continue;
      }
      const bool in_value = level.kind == '[' || level.in_value;
      if (c == '#') {
        SkipComment();
      } else if (c == '"' || c == '\'') {
        if (auto r = SkipString(c); !r) return r;
      } else if (c == '[' && levels.size() == 1 && !in_value) {
        if (auto r = TableHeader(); !r) return r;
      } else if ((c == '[' || c == '{') && in_value) {
        levels.push_back(Level{c, false});
        Advance();
      } else if (c == '}' && level.kind == '[') {
        return Fail("expected a value or ']' in an array, saw '}'");  // the parser asserts on it
      } else if (c == ']' || c == '}') {
        if (levels.size() > 1) levels.pop_back();
        Advance();
      } else if (c == '=') {
        level.in_value = true;
        Advance();
      } else if (c == ',') {
        if (level.kind == '{') level.in_value = false;
        Advance();
      } else if (in_value) {
        if (auto r = BareValue(); !r) return r;
      } else if (auto r = Plain(); !r) {
        return r;
      }
    }
    return base::Ok();
  }

 private:
  struct Level {
    char kind;      // '[' an array, '{' an inline table, '\0' the document
    bool in_value;  // a value is expected (after "=")
  };

  // One character outside strings and values: only ASCII that is not a
  // control character may stand there.
  base::Result<void> Plain() {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x80) return Fail("unexpected character " + Describe(Rune()) + " outside a string or comment");
    if (IsControl(c)) return Fail("control character " + Describe(c) + " is not allowed");
    Advance();
    return base::Ok();
  }

  // A value that is not a string (a number, a boolean, a date): the parser
  // reads it up to the next blank, bracket, comma or comment, quotes
  // included, asking of each character whether it ends the value.
  base::Result<void> BareValue() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#') break;
      if (auto r = Plain(); !r) return r;
    }
    return base::Ok();
  }

  // The header's key must start right after "[" or "[[" and any blanks; a
  // premature "]" or the end of the text the parser reports itself.
  base::Result<void> TableHeader() {
    Advance();
    if (pos_ < text_.size() && text_[pos_] == '[') Advance();
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) Advance();
    if (pos_ >= text_.size()) return base::Ok();
    const char c = text_[pos_];
    if (IsBareKeyStart(c) || c == '"' || c == '\'' || c == ']') return base::Ok();
    return Fail("expected a key in the table header, saw " + Describe(Rune()));
  }

  void SkipComment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') Advance();
  }

  base::Result<void> SkipString(char quote) {
    const bool multi_line = text_.substr(pos_, 3) == std::string(3, quote);
    const bool basic = quote == '"';
    Advance(multi_line ? 3 : 1);
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (multi_line ? text_.substr(pos_, 3) == std::string(3, quote) : c == quote) {
        // Up to two more quotes may close a multi-line string ("""a"""" is a").
        Advance(multi_line ? 3 : 1);
        while (multi_line && pos_ < text_.size() && text_[pos_] == quote) Advance();
        return base::Ok();
      }
      if (c == '\n' && !multi_line) return base::Ok();  // unterminated: the parser says so
      if (basic && c == '\\') {
        Advance();
        if (multi_line) {
          if (auto r = AfterBackslash(); !r) return r;
        } else if (pos_ < text_.size()) {
          Advance();
        }
        continue;
      }
      Advance();
    }
    return base::Ok();
  }

  // In a multi-line basic string the parser asks whether the character after
  // a backslash is white space, and for a line-ending backslash also the
  // characters it skips up to the next text.
  base::Result<void> AfterBackslash() {
    if (auto r = CheckMisread(); !r) return r;
    if (pos_ >= text_.size()) return base::Ok();
    const char first = text_[pos_];
    if (first != ' ' && first != '\t' && first != '\r' && first != '\n') {
      Advance();  // an ordinary escape such as \n or \"
      return base::Ok();
    }
    // The parser skips white space as it knows it, some non-ASCII included.
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        Advance();
      } else if (static_cast<unsigned char>(c) >= 0x80 && IsNonAsciiSpace(Rune())) {
        Advance(base::DecodeRune(text_, pos_).width);
      } else {
        break;
      }
    }
    return CheckMisread();
  }

  base::Result<void> CheckMisread() {
    if (pos_ >= text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x80) return base::Ok();
    const char32_t c = Rune();
    if (!LibraryMisreadsAsWhitespace(c)) return base::Ok();
    return Fail("unsupported character " + Describe(c) + " after a backslash in a multi-line string");
  }

  char32_t Rune() const { return base::DecodeRune(text_, pos_).rune; }

  void Advance(std::size_t bytes = 1) {
    for (std::size_t i = 0; i < bytes && pos_ < text_.size(); ++i, ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;  // columns count characters, not continuation bytes
      }
    }
  }

  base::Result<void> Fail(const std::string& what) const {
    return base::Fail("line " + std::to_string(line_) + ", column " + std::to_string(column_) + ": " + what);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

base::Result<void> GuardToml(std::string_view text) { return Scanner(text).Run(); }

}  // namespace config
