// Reading a JSON answer from the network without building its document.
//
// The parser's events go to a reader that keeps only what it uses: the
// reader is shown each value where the reading stands and enters only the
// lists and objects it reads; one it does not enter is passed over whole,
// costing nothing however large or deep. A document then costs the parser's
// own buffers (about twice its longest text, or twice its longest stretch of
// brackets and blanks, for a few moments three times) and what the reader
// keeps, whatever its shape. A fault deep inside one token is found before
// the parser reads the text (json_token_faults.h), so that a faulty text costs
// no more than a sound one, and so is a NUL byte, at which the parser would
// stop reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace platform {

enum class JsonKind { kNull, kBoolean, kNumber, kText, kList, kObject };

// The kind as error texts name it: "null", "boolean", "number", "string",
// "array" or "object".
std::string_view JsonKindName(JsonKind kind);

// One value where the reading stands. A list or an object comes without its
// content: the reader enters it or not.
struct JsonValue {
  JsonKind kind = JsonKind::kNull;
  // The member's name inside an object; empty inside a list and for the document.
  std::string_view key{};
  bool boolean = false;                 // kBoolean
  std::optional<std::int64_t> integer = std::nullopt;  // kNumber: a whole number within 64 signed bits
  std::string* text = nullptr;          // kText, decoded; the reader may move it away
};

class JsonEvents {
 public:
  // A value of the container entered last, or the document itself. For a
  // list or an object: whether to enter it, its values then coming here and
  // its end to End.
  virtual bool Value(JsonValue& value) = 0;
  // The end of the container entered last.
  virtual void End() = 0;

 protected:
  ~JsonEvents() = default;
};

// Reads `text`, handing its values to `events` in order. Fails with "invalid
// JSON: " and an account of the fault when the whole of `text` is not one
// JSON document: the parser's, cut to 240 bytes of UTF-8, after which
// `events` has seen the values up to the fault; or, for a NUL byte between
// tokens or a fault after more than 240 bytes of one token, the scan's,
// before `events` has seen any value.
base::Result<void> ReadJsonEvents(std::string_view text, JsonEvents& events);

}  // namespace platform
