// Reading a whole configuration file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/config/toml_library.h"
#include "pkg/base/error.h"

namespace config {

// The largest configuration file read or written. Valid files are a few
// KiB; one far larger (a list grown without bound, a stray file) is treated
// like an unreadable one, so that it cannot keep a daemon from starting or
// from answering.
inline constexpr std::size_t kMaxConfigFileBytes = 8 * 1024 * 1024;

// The content of the file at `path`. A file that does not exist fails with an
// error that Is(ErrNotExist); a file longer than `max_bytes` fails with "file
// too large: more than N bytes"; other failures carry the system's text alone
// ("permission denied", "is a directory").
base::Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes = kMaxConfigFileBytes);

// `text` when a reader would take it back: no longer than kMaxConfigFileBytes.
base::Result<std::string> WithinReadLimit(std::string text);

// The TOML document at `path`, nothing when the file does not exist.
// Failures: "read <path>: <cause>", and "<parse_verb> <path>: <cause>" for a
// text that is not TOML.
base::Result<std::optional<toml::table>> ReadTomlFile(const std::string& path, std::string_view parse_verb);

}  // namespace config
