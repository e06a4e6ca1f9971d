// Unicode-aware text helpers with the semantics of Go's strings package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Maps every character to its simple Unicode lower-case form, one at a time.
// Bytes that are not UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// The pieces of s between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// The lines of a tool's output, each trimmed of Unicode white space at both
// ends; lines left empty are dropped.
std::vector<std::string> NonEmptyLines(std::string_view output);

// Whether a and b are equal when ASCII letters are compared without regard to
// case; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The parts with `sep` between them; a separator goes in only once some text
// has been written, so leading empty parts add none.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace base
