// Repository names in API addresses. A name comes from an AppImage's embedded
// update information or from a caller, so it is checked and escaped before it
// becomes part of a request path: it must not steer the request (above all
// GitHub's, which may carry a token) to another endpoint.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace providers {

// "owner/name" where both parts are letters, digits, ".", "-" or "_" (and
// neither is "." or ".."), escaped for an address path.
base::Result<std::string> OwnerNamePath(std::string_view repo);

// The text percent-encoded as one path segment: every byte but letters,
// digits and "-._~" is escaped, "/" included.
std::string EscapePathSegment(std::string_view text);

// The text without leading and trailing "/".
std::string_view TrimSlashes(std::string_view text);

}  // namespace providers
