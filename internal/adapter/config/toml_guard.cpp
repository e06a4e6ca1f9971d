#include "internal/adapter/config/toml_guard.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/utf8.h"

namespace config {
namespace {

// The library reads a dotted key, in a table header too, one recursion per
// part: a key of a hundred thousand parts overflows the stack. No real file
// comes near this many.
constexpr std::size_t kMaxKeyParts = 64;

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

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" as to its characters; the values are not checked.
bool IsDate(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7 ? text[i] != '-' : !IsAsciiDigit(text[i])) return false;
  }
  return true;
}

std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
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
        if (levels.size() == 1) level = Level{'\0', false};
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
        level.key_dots = 0;
        if (auto r = TableHeader(); !r) return r;
      } else if ((c == '[' || c == '{') && in_value) {
        levels.push_back(Level{c, false});
        Advance();
      } else if (c == '.' && !in_value) {
        if (++level.key_dots >= kMaxKeyParts) {
          return Fail("more than " + std::to_string(kMaxKeyParts) + " parts in a key");
        }
        Advance();
      } else if (c == '}' && level.kind == '[') {
        return Fail("expected a value or ']' in an array, saw '}'");  // the parser asserts on it
      } else if (c == ']' || c == '}') {
        if (levels.size() > 1) levels.pop_back();
        Advance();
      } else if (c == '=') {
        level.in_value = true;
        level.key_dots = 0;
        Advance();
      } else if (c == ',') {
        if (level.kind == '{') level = Level{'{', false};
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
    std::size_t key_dots = 0;  // dots so far in the key being read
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
    const std::size_t from = pos_;
    const std::size_t line = line_;
    const std::size_t column = column_;
    while (pos_ < text_.size() && !EndsBareValue(text_[pos_])) {
      if (auto r = Plain(); !r) return r;
    }
    if (const char* why = BrokenDateTime(text_.substr(from, pos_ - from)); why != nullptr) {
      return FailAt(line, column, why);
    }
    return base::Ok();
  }

  static bool EndsBareValue(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
  }

  // Two shapes of broken date-time that reach assertions in the library's
  // date-time reader, given the bare value just read: a date and a "T" not
  // followed by the hour's digit ("2000-01-01T:"), and a date, one blank and
  // a single digit that ends the value ("2000-01-01 5"; the library skips
  // underscores when it tells a date). Neither is valid TOML.
  const char* BrokenDateTime(std::string_view value) const {
    if (value.size() >= 11 && IsDate(value.substr(0, 10)) && (value[10] == 'T' || value[10] == 't') &&
        (value.size() == 11 || !IsAsciiDigit(value[11]))) {
      return "expected the hour after the 'T' of a date-time";
    }
    if (pos_ + 1 < text_.size() && text_[pos_] == ' ' && IsAsciiDigit(text_[pos_ + 1]) &&
        IsDate(WithoutUnderscores(value))) {
      std::size_t end = pos_ + 2;
      while (end < text_.size() && text_[end] == '_') ++end;
      if (end == text_.size() || EndsBareValue(text_[end])) return "expected a time after the date and the blank";
    }
    return nullptr;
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

  base::Result<void> Fail(const std::string& what) const { return FailAt(line_, column_, what); }
  static base::Result<void> FailAt(std::size_t line, std::size_t column, const std::string& what) {
    return base::Fail("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

base::Result<void> GuardToml(std::string_view text) { return Scanner(text).Run(); }

}  // namespace config
