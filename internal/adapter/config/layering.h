// The layering shared by the daemon and AppImage settings: built-in values,
// then the system file, then, for the per-user daemon, the user file.
#pragma once

#include <optional>
#include <string>

#include "internal/adapter/config/files.h"

namespace config {

// `merge` lays one file over the value (a missing file changing nothing).
// `user_path` is absent for a daemon that reads the system file only. The
// first failure stops the layering and is returned with the value so far.
template <class T, class Merge>
Loaded<T> LoadLayered(T built_in, Merge merge, const std::string& system_path,
                      const std::optional<base::Result<std::string>>& user_path) {
  Loaded<T> loaded{std::move(built_in), std::nullopt};
  if (auto merged = merge(system_path, loaded.value); !merged) {
    loaded.error = merged.error();
    return loaded;
  }
  if (!user_path) return loaded;
  if (!*user_path) {
    loaded.error = user_path->error();
    return loaded;
  }
  if (auto merged = merge(**user_path, loaded.value); !merged) loaded.error = merged.error();
  return loaded;
}

}  // namespace config
