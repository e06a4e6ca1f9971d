// The settings of the Nix package search service, "nixsearch.toml" beside
// "store.toml" (system and per user, layered the same way), with the
// top-level keys "endpoint", "username" and "password".
//
// They live in a file of their own because the daemon settings go out over
// the bus to any local user; these never do, and nothing logs them.
#pragma once

#include <string>
#include <string_view>

#include "internal/adapter/config/files.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace config {

inline constexpr std::string_view kSearchServiceFile = "nixsearch.toml";

struct SearchServiceSettings {
  std::string endpoint;
  std::string username;
  std::string password;
  bool operator==(const SearchServiceSettings&) const = default;
};

// Lays the file at `path` over `settings`; an empty text counts as absent.
base::Result<void> MergeSearchServiceFile(const std::string& path, SearchServiceSettings& settings);

// `built_in`, then the system file, then (scope "user") the user file.
Loaded<SearchServiceSettings> LoadSearchServiceSettings(const Files& files, const storeapi::Scope& scope,
                                                        SearchServiceSettings built_in);

}  // namespace config
