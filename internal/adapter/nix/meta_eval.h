// The Nix expression that evaluates the metadata of many attributes of one
// flake in a single `nix eval`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/nix/caches.h"
#include "pkg/base/error.h"

namespace nix {

// The machine's Nix system name, such as "x86_64-linux".
std::string_view nixSystem();

// `text` as the inside of a double-quoted Nix string: backslash, double quote,
// newline, carriage return and the "${" of an interpolation are escaped. The
// text must not hold NUL, which no command line can carry.
std::string nixQuote(std::string_view text);

// The expression: one attribute set from each name to its metadata, or to null
// when the flake has no such package. Names holding NUL are left out.
std::string buildMetaExpr(std::string_view flake_ref, const std::vector<std::string>& attrs);

// The entries of the evaluation's JSON reply that are not null.
// Failure: the decoder's text.
base::Result<std::map<std::string, nixMeta>> parseMetaReply(std::string_view json_text);

}  // namespace nix
