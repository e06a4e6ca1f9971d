// Shell-style file-name patterns as the update sources write them:
//
//   *       any run of characters other than "/"
//   ?       one character other than "/"
//   [...]   one character of a class: ranges with "-", negation with a
//           leading "^"; "]" and "-" are written "\]" and "\-" inside
//   \c      the character c itself
//
// Characters are UTF-8 code points. A malformed pattern (an unclosed or empty
// class, a bare "-" or "]" in a class, a trailing "\") matches nothing.
#pragma once

#include <string_view>

namespace providers {

bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace providers
