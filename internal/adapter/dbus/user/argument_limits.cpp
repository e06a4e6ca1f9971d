/*
 * Checks a call's text arguments in order and stops at the first one refused. Length is compared
 * before anything is read, and only a JSON argument that passed it is scanned for nesting, so the
 * scan covers at most kMaxJsonArgBytes.
 */
#include "internal/adapter/dbus/user/argument_limits.h"

#include <string>

namespace user {

namespace {

std::size_t MaxBytes(ArgKind kind) {
  switch (kind) {
    case ArgKind::kJson:
      return kMaxJsonArgBytes;
    case ArgKind::kDocument:
      return kMaxDocumentArgBytes;
    case ArgKind::kShort:
      break;
  }
  // Reached for kShort and also for a value cast from a letter that ArgKind does not name, so an
  // unknown kind gets the smallest of the limits.
  return kMaxShortArgBytes;
}

}  // namespace

bool JsonNestsDeeperThan(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is: \" leaves the string open,
      // while in \\" the quote ends it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The level is counted before it is compared: with max_depth 3 the fourth open bracket
        // returns true and the rest is not read.
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // The count is unsigned, so a closer at depth 0 is ignored instead of wrapping round.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

base::Result<void> CheckArgument(std::string_view text, ArgKind kind, std::size_t position) {
  const std::string which = "argument " + std::to_string(position);
  const std::size_t max = MaxBytes(kind);
  if (text.size() > max) {
    return base::Fail(which + " too long: " + std::to_string(text.size()) + " bytes, at most " + std::to_string(max));
  }
  if (kind == ArgKind::kJson && JsonNestsDeeperThan(text, kMaxJsonDepth)) {
    return base::Fail(which + " nested too deeply: more than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  return base::Ok();
}

base::Result<void> CheckArguments(std::span<const std::string_view> args, std::string_view kinds) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgKind kind = i < kinds.size() ? static_cast<ArgKind>(kinds[i]) : ArgKind::kShort;
    if (auto ok = CheckArgument(args[i], kind, i + 1); !ok) return ok;
  }
  return base::Ok();
}

}  // namespace user
