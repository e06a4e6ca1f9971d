// The managed nixpkgs configuration file "config.nix": the package policy
// written in the Nix language for the `nix` tool, which finds it through
// NIXPKGS_CONFIG. The daemon only writes it; a file that it did not write
// (without the header line) is never changed or removed.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/user_dirs.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace nix {

inline constexpr std::string_view kConfigHeader = "# Managed by Quillmoor Store. Manual edits will be overwritten.";
inline constexpr std::string_view kSystemConfigPath = "/etc/nixpkgs/config.nix";

// Where the file of each scope lives.
struct ConfigLocation {
  std::string system_path{kSystemConfigPath};
  platform::Getenv getenv = platform::ProcessGetenv;  // XDG_CONFIG_HOME and HOME for scope "user"
};

// The system path in scope "system"; else $XDG_CONFIG_HOME/nixpkgs/config.nix,
// or ~/.config/nixpkgs/config.nix. Fails with "home dir: ..." when neither is known.
base::Result<std::string> ConfigPath(const storeapi::Scope& scope, const ConfigLocation& where = {});

// Whether `name` can stand as an attribute name in the file without quotes:
// ASCII letters, digits, "_" and "-", not starting with a digit or "-", and
// neither a Nix keyword nor one of the file's own settings.
bool validAttrName(std::string_view name);

// The file text for the policy. Accepted licence names are trimmed; names that
// are not valid attribute names, and repeats, are left out.
std::string renderConfig(const storeapi::NixPolicy& policy);

// Brings the file of the scope in line with the policy: written when the policy
// asks for anything, a managed file removed when it asks for nothing.
// Failures: a path error; "read <path>: ..." for a file that exists but cannot
// be read; "refusing to overwrite unmanaged <path>; ..."; the removal's error;
// "mkdir <dir>: ..."; "write <tmp>: ..."; "rename <tmp> -> <path>: ...".
// Callers let one write finish before the next begins.
base::Result<void> WriteConfig(const storeapi::Scope& scope, const storeapi::NixPolicy& policy,
                               const ConfigLocation& where = {});

}  // namespace nix
