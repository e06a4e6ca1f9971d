// Reading a whole configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "pkg/base/error.h"

namespace config {

// The content of the file at `path`. A file that does not exist fails with an
// error that Is(ErrNotExist); other failures carry the system's text alone
// ("permission denied", "is a directory").
base::Result<std::string> ReadWholeFile(const std::string& path);

// The TOML document at `path`, nothing when the file does not exist.
// Failures: "read <path>: <cause>", and "<parse_verb> <path>: <cause>" for a
// text that is not TOML.
base::Result<std::optional<toml::table>> ReadTomlFile(const std::string& path, std::string_view parse_verb);

}  // namespace config
