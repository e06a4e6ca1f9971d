// Keeps credentials written into addresses ("https://user:token@host/") out of
// error texts and logs.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The address without its user information; anything else stays as written.
// The whole text is taken as one address, so a malformed one (with blanks in
// it, say) is cleaned too.
std::string RedactURL(std::string_view url);

// `text` with the user information removed from every address in it.
std::string RedactURLsIn(std::string_view text);

}  // namespace platform
