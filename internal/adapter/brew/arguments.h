// What goes on a Homebrew command line besides the fixed words of a command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/storeapi/records.h"

namespace brew {

// Separates the fixed words of a command from the values that come from
// callers or from Homebrew's own output, so Homebrew never reads such a value
// as an option.
inline constexpr const char* kEndOfOptions = "--";

// The environment switches of the policy, in a fixed order, each only when its
// flag is on: "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_ANALYTICS=1",
// "HOMEBREW_NO_INSTALL_CLEANUP=1".
std::vector<std::string> policyEnv(const storeapi::BrewPolicy& policy);

// `words`, the end-of-options marker, then `values`.
std::vector<std::string> WithValues(std::vector<std::string> words, const std::vector<std::string>& values);

// Whether Homebrew would load `id` as a file or from an address instead of
// looking it up by name: an address ("://"), a path ("/", ".", "~" at the
// start) or a formula file (".rb" at the end).
bool NamesFileOrAddress(std::string_view id);

}  // namespace brew
