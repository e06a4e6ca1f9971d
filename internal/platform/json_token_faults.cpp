#include "internal/platform/json_token_faults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "pkg/base/utf8.h"

namespace platform {
namespace {

enum class Fault {
  kNone, kByte, kNul, kLiteral, kNumber, kTooLarge, kUnclosed, kControl, kEscape, kSurrogate, kNotUTF8
};

constexpr std::array<std::string_view, 11> kFaultNames{
    "",
    "a byte that begins no token",
    "a NUL byte",
    "a misspelt literal",
    "a malformed number",
    "a number too large for a double",
    "a text without its closing quote",
    "a control byte in a text",
    "a bad escape in a text",
    "an unpaired surrogate escape in a text",
    "bytes that are not UTF-8 in a text",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the number's first digit that is not 0, its own
// exponent included, or none when every digit is 0. Saturates far beyond
// any double's range.
std::optional<std::int64_t> LeadingPlace(std::string_view number) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::size_t at = number.starts_with('-') ? 1 : 0;
  std::optional<std::int64_t> place;
  std::int64_t integer_digits = 0;
  for (; at < number.size() && IsDigit(number[at]); ++at, ++integer_digits) {
    if (!place && number[at] != '0') place = -integer_digits;  // made whole below
  }
  if (place) *place += integer_digits - 1;
  if (at < number.size() && number[at] == '.') {
    for (std::int64_t fraction = 1; ++at < number.size() && IsDigit(number[at]); ++fraction) {
      if (!place && number[at] != '0') place = -fraction;
    }
  }
  if (!place || at == number.size()) return place;
  ++at;  // the exponent's "e"
  const bool negative = number[at] == '-';
  if (number[at] == '-' || number[at] == '+') ++at;
  std::int64_t exponent = 0;
  for (; at < number.size(); ++at) exponent = std::min(kFar, exponent * 10 + (number[at] - '0'));
  return *place + (negative ? -exponent : exponent);
}

// Whether the parser's conversion of a number of JSON's form gives no
// finite double. Out of range is also what a number too close to zero is,
// which the parser takes as 0: the place of its first digit tells them apart.
bool TooLargeForADouble(std::string_view number) {
  double value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range) {
    return false;
  }
  const auto place = LeadingPlace(number);
  return place && *place >= 0;
}

// The tokens of a text, walked as the parser's tokenizer walks them.
class Tokens {
 public:
  Tokens(std::string_view text, std::size_t long_record) : text_(text), long_record_(long_record) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // the parser passes over a byte order mark
  }

  // The next token's fault, or none; the walk stands after the token, or at
  // the fault. Past the end when there is no token left.
  Fault Next() {
    while (at_ < text_.size()) {
      switch (text_[at_]) {
        case ' ': case '\t': case '\n': case '\r': case '[': case ']': case '{': case '}': case ':': case ',':
          ++at_;
          continue;
        case '\0': return Fault::kNul;  // the parser's end of the text, whatever follows
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        case '"': record_ = at_; return Text();
        default:
          if (text_[at_] != '-' && !IsDigit(text_[at_])) return Fault::kByte;
          record_ = at_;
          return Number();
      }
    }
    return Fault::kNone;
  }

  bool Done() const { return at_ >= text_.size(); }
  std::size_t at() const { return at_; }
  // How many bytes of the parser's record stand before where the walk is.
  std::size_t RecordLength() const { return at_ - record_; }

 private:
  bool Has(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool HasDigit() const { return at_ < text_.size() && IsDigit(text_[at_]); }

  Fault Literal(std::string_view word) {
    for (const char c : word) {
      if (!Has(c)) return Fault::kLiteral;
      ++at_;
    }
    return Fault::kNone;
  }

  // As the parser's tokenizer reads it: "-"?, "0" or digits, then an
  // optional fraction and exponent, each with at least one digit.
  Fault Number() {
    const std::size_t start = at_;
    if (Has('-')) ++at_;
    if (Has('0')) {
      ++at_;
    } else if (!Digits()) {
      return Fault::kNumber;
    }
    if (Has('.')) {
      ++at_;
      if (!Digits()) return Fault::kNumber;
    }
    if (Has('e') || Has('E')) {
      ++at_;
      if (Has('+') || Has('-')) ++at_;
      if (!Digits()) return Fault::kNumber;
    }
    // Only a long one costs the parser much to refuse.
    if (at_ - start <= long_record_) return Fault::kNone;
    return TooLargeForADouble(text_.substr(start, at_ - start)) ? Fault::kTooLarge : Fault::kNone;
  }

  // Whether at least one digit was passed.
  bool Digits() {
    const std::size_t start = at_;
    while (HasDigit()) ++at_;
    return at_ > start;
  }

  Fault Text() {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return Fault::kNone;
      }
      if (byte == '\\') {
        if (const Fault fault = Escape(); fault != Fault::kNone) return fault;
      } else if (byte < 0x20) {
        return Fault::kControl;
      } else if (byte < 0x80) {
        ++at_;
      } else {
        const base::DecodedRune rune = base::DecodeRune(text_, at_);
        if (rune.rune == base::kRuneError && rune.width == 1) return Fault::kNotUTF8;
        at_ += rune.width;
      }
    }
    return Fault::kUnclosed;
  }

  // From a backslash: one of the escapes of JSON, a "\u" high surrogate
  // only with a "\u" low one after it.
  Fault Escape() {
    ++at_;
    if (at_ == text_.size()) return Fault::kEscape;
    const char kind = text_[at_++];
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos) return Fault::kNone;
    if (kind != 'u') return Fault::kEscape;
    const auto first = CodeUnit();
    if (!first) return Fault::kEscape;
    if (*first >= 0xDC00 && *first <= 0xDFFF) return Fault::kSurrogate;
    if (*first < 0xD800 || *first > 0xDBFF) return Fault::kNone;
    if (!Has('\\')) return Fault::kSurrogate;
    ++at_;
    if (!Has('u')) return Fault::kSurrogate;
    ++at_;
    const auto second = CodeUnit();
    if (!second) return Fault::kEscape;
    return *second >= 0xDC00 && *second <= 0xDFFF ? Fault::kNone : Fault::kSurrogate;
  }

  // The four hexadecimal digits of a "\u" escape.
  std::optional<unsigned> CodeUnit() {
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      if (at_ == text_.size()) return std::nullopt;
      const char c = text_[at_];
      const int digit = IsDigit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
  }

  std::string_view text_;
  std::size_t long_record_;
  std::size_t at_ = 0;
  std::size_t record_ = 0;
};

}  // namespace

std::optional<std::string> FaultToTellBeforeParsing(std::string_view text, std::size_t long_record) {
  Tokens tokens(text, long_record);
  while (!tokens.Done()) {
    const Fault fault = tokens.Next();
    if (fault == Fault::kNone) continue;
    if (fault != Fault::kNul && tokens.RecordLength() <= long_record) return std::nullopt;
    return std::string(kFaultNames[static_cast<std::size_t>(fault)]) + " at byte " + std::to_string(tokens.at());
  }
  return std::nullopt;
}

}  // namespace platform
