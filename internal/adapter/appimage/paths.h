// The four directories of a scope and where each file of an installed app lives.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/user_dirs.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace appimage {

struct ScopePaths {
  std::string appsDir;     // the AppImages, and ".versions" with the archives
  std::string desktopDir;  // desktop entries
  std::string iconDir;     // the icon theme base ("hicolor" below it)
  std::string binDir;      // command links

  // Creates the four directories in this order with their missing parents,
  // mode 0755; the first failure gives "mkdir <dir>: <cause>".
  base::Result<void> ensure() const;
  bool operator==(const ScopePaths&) const = default;
};

// "~" becomes `home`, "~/rest" becomes `home` joined with rest; any other
// text, "~user" included, is returned unchanged.
std::string expandHome(std::string_view path, std::string_view home);

// The directories of "user" (from HOME and XDG_DATA_HOME, the storage
// directory expanded) or "system" (fixed places, the storage directory as
// written). Errors: "home dir: <cause>", "invalid scope %q".
base::Result<ScopePaths> pathsFor(const storeapi::Scope& scope, const std::string& storage_dir,
                                  const platform::Getenv& getenv = platform::ProcessGetenv);

}  // namespace appimage
