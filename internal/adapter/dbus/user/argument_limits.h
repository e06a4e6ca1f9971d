// Size limits of the store interface's text arguments, checked when a call
// arrives, before it is queued or decoded: a caller cannot make the daemon
// hold, decode or echo back more than these allow.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "pkg/base/error.h"

namespace user {

// What an argument holds, which sets its limit.
enum class ArgKind : char {
  kShort = 't',     // an id, a name, a backend, a version, a URL, a search text
  kJson = 'j',      // a JSON record or list
  kDocument = 'd',  // a document passed on whole (flatpakref text)
};

inline constexpr std::size_t kMaxShortArgBytes = 8 * 1024;
inline constexpr std::size_t kMaxJsonArgBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentArgBytes = 1024 * 1024;
// Levels of JSON arrays and objects inside one another; the records of the
// store interface need fewer than ten.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Checks argument number `position` (counted from 1) against the limits of
// its kind: "argument 1 too long: 9000 bytes, at most 8192", or for JSON
// "argument 1 nested too deeply: more than 256 levels".
base::Result<void> CheckArgument(std::string_view text, ArgKind kind, std::size_t position);

// Checks every argument of a call: argument i against the limits of kind
// `kinds[i]` (ArgKind letters), an argument past the end of `kinds` as kShort.
base::Result<void> CheckArguments(std::span<const std::string_view> args, std::string_view kinds);

// Whether the arrays and objects of a JSON text nest deeper than `max_depth`.
// Brackets inside strings do not count; the text need not be valid JSON.
bool JsonNestsDeeperThan(std::string_view text, std::size_t max_depth);

}  // namespace user
