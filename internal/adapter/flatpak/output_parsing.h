// Small readers of the `flatpak` tool's text output, shared by the queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace flatpak {

// The tab-separated pieces of one line (one piece when it has no tab).
// `expected` only reserves room.
std::vector<std::string> splitColumns(std::string_view line, std::size_t expected);

// Column `index` (from 0) trimmed, or "" when the row is shorter.
std::string fieldOrEmpty(const std::vector<std::string>& columns, std::size_t index);

struct KeyValue {
  std::string key;
  std::string value;
};

// "Key: value" split at the first colon, both sides trimmed; nothing when the
// line has no colon or starts with it.
std::optional<KeyValue> splitKV(std::string_view line);

// A human-readable size ("5.1 kB", "2 MiB", "?") in bytes. Decimal and binary
// unit names both count in powers of two; an unknown or missing unit counts 1.
base::Result<int64_t> parseSize(std::string_view text);

}  // namespace flatpak
