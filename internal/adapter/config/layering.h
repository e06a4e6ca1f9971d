// The layering shared by the daemon and AppImage settings: built-in values,
// then the system file, then, for the per-user daemon, the user file.
#pragma once

#include <optional>
#include <string>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/read_file.h"

namespace config {

// Lays one settings file over `settings` with `overlay`; a missing file
// leaves the lower layer as it is, a bad one fails with "parse <path>: ...".
template <class T, class Overlay>
base::Result<void> MergeTomlFile(const std::string& path, T& settings, Overlay overlay) {
  base::Result<std::optional<toml::table>> document = ReadTomlFile(path, "parse");
  if (!document) return base::Fail(document.error());
  if (!*document) return base::Ok();
  if (auto laid = overlay(**document, settings); !laid) return base::Fail(base::Wrap("parse " + path, laid.error()));
  return base::Ok();
}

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
