// Text forms the system prints the way Go's fmt does: %q quoting and %v lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's %q of a string: double quotes, backslash escapes for quotes, backslashes
// and characters that do not print, \xNN for bytes that are not UTF-8.
std::string Quote(std::string_view s);

// Whether Go considers the rune printable (letters, marks, numbers,
// punctuation, symbols and the ASCII blank).
bool IsPrint(char32_t r);

// Whether the rune is Unicode White_Space.
bool IsSpace(char32_t r);

// Go's %v of a list of texts: "[a b c]", "[]" when empty.
std::string ListText(const std::vector<std::string>& items);

}  // namespace base
