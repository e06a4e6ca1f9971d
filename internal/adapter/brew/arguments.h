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

// Forbids Homebrew to load a formula or cask from a file path, whatever form
// an argument takes; every command carries it.
inline constexpr const char* kForbidPackagesFromPaths = "HOMEBREW_FORBID_PACKAGES_FROM_PATHS=1";

// The environment switches of the policy, in a fixed order, each only when its
// flag is on: "HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_ANALYTICS=1",
// "HOMEBREW_NO_INSTALL_CLEANUP=1".
std::vector<std::string> policyEnv(const storeapi::BrewPolicy& policy);

// `words`, the end-of-options marker, then `values`.
std::vector<std::string> WithValues(std::vector<std::string> words, const std::vector<std::string>& values);

// Whether `id` has a form Homebrew names packages with: a name, or
// "user/repo/name" of a tap, each element non-empty and made of letters,
// digits and "@+._-", without ".." anywhere, an element that begins with "."
// or a ".rb" ending. Anything else Homebrew may read as a path, an address or
// a bottle file and load the code it finds there.
bool IsPackageName(std::string_view id);

}  // namespace brew
