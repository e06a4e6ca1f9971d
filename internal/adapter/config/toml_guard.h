// A check of TOML text before it reaches the TOML library.
//
// The library as packaged fails an internal assertion on a table header that
// does not start with a key ("[.a]", "[" and a NUL) and on a "}" where an
// array expects a value ("a = [1,}"), and its table of
// non-ASCII white space runs into undefined behaviour for some characters
// (U+00E9, U+FB26 and others) wherever it asks whether a character is white
// space: next to bare keys and values, and after a backslash in a multi-line
// basic string. A user's typo must give a parse error, never that, so such
// text is refused here with the same kind of message the parser gives.
//
// What is refused is invalid TOML anyway (a header without a key, a "}" in an
// array, characters other than ASCII outside strings and comments, control
// characters outside strings), except for a multi-line basic string whose
// line-ending backslash is followed by one of the characters the library
// misreads.
//
// The guard is the first line only: whatever else trips one of the library's
// own checks is turned into a parse error by the hooks of toml_library.h.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace config {

// Fails with "line L, column C: <what is wrong>" at the first offending place.
base::Result<void> GuardToml(std::string_view text);

}  // namespace config
