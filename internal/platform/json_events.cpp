#include "internal/platform/json_events.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <limits>

#include "internal/platform/json_token_faults.h"
#include "pkg/base/utf8.h"

namespace platform {
namespace {

using nlohmann::json;

// How much of the parser's account of a fault an error keeps.
constexpr std::size_t kMaxFaultText = 240;

// The parser's account of a fault as an error keeps it: in UTF-8, since the
// account repeats what was read and an error text may go on the bus, which
// takes UTF-8 only; and at most kMaxFaultText bytes, "..." marking a cut.
// The cleaning makes each bad byte three, so the bound holds for what it
// gives; only the head that may be kept is cleaned, as the account may
// repeat a long token.
std::string KeptAccount(std::string_view account) {
  constexpr std::string_view kCutMark = "...";
  const std::string_view head = base::CutAtCharBoundary(account, kMaxFaultText);
  std::string kept = base::ScrubUTF8(head);
  if (head.size() == account.size() && kept.size() <= kMaxFaultText) return kept;
  kept.resize(base::CutAtCharBoundary(kept, kMaxFaultText - kCutMark.size()).size());
  return kept.append(kCutMark);
}

// The text as the parser reads it, with tabs, line feeds and carriage returns
// outside strings turned into blanks: the same document. The parser's account
// of a fault repeats every byte since the last value it read and spells each
// of those three as eight characters, so a long run of them would cost eight
// times its size just when the answer is refused.
class BlankedText {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  BlankedText() = default;
  explicit BlankedText(const char* at) : at_(at) {}

  char operator*() const {
    const char c = *at_;
    if (!in_string_ && (c == '\t' || c == '\n' || c == '\r')) return ' ';
    return c;
  }
  BlankedText& operator++() {
    const char c = *at_++;
    if (!in_string_) {
      in_string_ = c == '"';
    } else if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return *this;
  }
  BlankedText operator++(int) {
    BlankedText before = *this;
    ++*this;
    return before;
  }
  bool operator==(const BlankedText& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The parser's events (nlohmann's SAX interface) turned into values for the
// reader, with every container the reader does not enter passed over.
class Events {
 public:
  explicit Events(JsonEvents& reader) : reader_(reader) {}

  bool null() { return Scalar(JsonValue{.kind = JsonKind::kNull}); }
  bool boolean(bool value) { return Scalar(JsonValue{.kind = JsonKind::kBoolean, .boolean = value}); }
  bool number_integer(json::number_integer_t value) {
    return Scalar(JsonValue{.kind = JsonKind::kNumber, .integer = value});
  }
  bool number_unsigned(json::number_unsigned_t value) {
    JsonValue number{.kind = JsonKind::kNumber};
    if (value <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      number.integer = static_cast<std::int64_t>(value);
    }
    return Scalar(std::move(number));
  }
  bool number_float(json::number_float_t, const std::string&) { return Scalar(JsonValue{.kind = JsonKind::kNumber}); }
  bool string(std::string& text) { return Scalar(JsonValue{.kind = JsonKind::kText, .text = &text}); }
  bool binary(json::binary_t&) { return Scalar(JsonValue{}); }  // never met in JSON text
  bool start_object(std::size_t) { return Open(JsonKind::kObject); }
  bool start_array(std::size_t) { return Open(JsonKind::kList); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& name) {
    if (skipping_ == 0) key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& fault) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = fault.what();
    if (const auto tag_end = text.find("] "); text.starts_with('[') && tag_end != text.npos) {
      text.remove_prefix(tag_end + 2);
    }
    fault_ = KeptAccount(text);
    return false;
  }

  const std::string& fault() const { return fault_; }

 private:
  // The key names the next value only: a value takes it and leaves none.
  bool Scalar(JsonValue value) {
    if (skipping_ == 0) Show(value);
    return true;
  }
  bool Open(JsonKind kind) {
    if (skipping_ > 0) {
      ++skipping_;
    } else {
      JsonValue value{.kind = kind};
      if (!Show(value)) skipping_ = 1;
    }
    return true;
  }
  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      reader_.End();
    }
    return true;
  }
  bool Show(JsonValue& value) {
    value.key = key_;
    const bool enter = reader_.Value(value);
    key_.clear();
    return enter;
  }

  JsonEvents& reader_;
  std::string key_;
  std::size_t skipping_ = 0;  // depth inside a container passed over
  std::string fault_;
};

}  // namespace

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBoolean: return "boolean";
    case JsonKind::kNumber: return "number";
    case JsonKind::kText: return "string";
    case JsonKind::kList: return "array";
    case JsonKind::kObject: return "object";
  }
  return "null";
}

base::Result<void> ReadJsonEvents(std::string_view text, JsonEvents& reader) {
  // A fault the parser would meet after more of one token than its account
  // keeps is told without it: the parser would copy the token several times
  // into an account cut to a few hundred bytes. A NUL between tokens is told
  // too: the parser would end the text there and read no further.
  if (auto fault = FaultToTellBeforeParsing(text, kMaxFaultText)) return base::Fail("invalid JSON: " + *fault);
  Events events(reader);
  const BlankedText begin(text.data());
  const BlankedText end(text.data() + text.size());
  if (!json::sax_parse(begin, end, &events)) return base::Fail("invalid JSON: " + events.fault());
  return base::Ok();
}

}  // namespace platform
