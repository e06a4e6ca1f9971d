// The environment lookups and per-user directories that several adapters share.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace platform {

// Reads an environment variable; an unset variable reads as "". Injectable so
// tests never depend on the real environment.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessGetenv(const char* name);

// Joins with "/" and cleans the result: no repeated separators, no "." or ".."
// elements, no trailing separator.
std::string CleanJoin(std::initializer_list<std::string_view> parts);

// $HOME, or an error when it is not set.
base::Result<std::string> HomeDir(const Getenv& getenv);
// $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::string> UserConfigHome(const Getenv& getenv);
// $XDG_DATA_HOME, else $HOME/.local/share.
base::Result<std::string> UserDataHome(const Getenv& getenv);

}  // namespace platform
