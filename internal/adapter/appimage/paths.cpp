/*
 * Works out the four directories of a scope and creates them on request. pathsFor only computes
 * paths and leaves the disk alone; ensure is the separate step that makes the directories. A user
 * scope needs both the home and the data directory, even when a storage directory is given.
 */
#include "internal/adapter/appimage/paths.h"

#include "internal/platform/atomic_file.h"
#include "pkg/base/quote.h"

namespace appimage {

base::Result<void> ScopePaths::ensure() const {
  for (const std::string* dir : {&appsDir, &desktopDir, &iconDir, &binDir}) {
    // Stops at the first failure; directories already made stay in place.
    if (auto made = platform::MakeDirectories(*dir, 0755); !made) {
      return base::Fail(base::Wrap("mkdir " + *dir, made.error()));
    }
  }
  return base::Ok();
}

std::string expandHome(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  // With home "/home/u", "~/Apps//x/" gives "/home/u/Apps/x".
  if (path.starts_with("~/")) return platform::CleanJoin({home, path.substr(2)});
  return std::string(path);
}

base::Result<ScopePaths> pathsFor(const storeapi::Scope& scope, const std::string& storage_dir,
                                  const platform::Getenv& getenv) {
  // Answered before the environment is read, so a missing HOME cannot fail the system scope.
  if (scope == storeapi::kScopeSystem) {
    return ScopePaths{
        .appsDir = storage_dir.empty() ? "/var/lib/AppImages" : storage_dir,
        .desktopDir = "/usr/local/share/applications",
        .iconDir = "/usr/local/share/icons",
        .binDir = "/usr/local/bin",
    };
  }
  if (scope != storeapi::kScopeUser) return base::Fail("invalid scope " + base::Quote(scope));
  auto home = platform::HomeDir(getenv);
  if (!home) return base::Fail(home.error());  // already "home dir: ..."
  auto data = platform::UserDataHome(getenv);
  if (!data) return base::Fail(data.error());
  return ScopePaths{
      .appsDir = storage_dir.empty() ? platform::CleanJoin({*data, "AppImages"}) : expandHome(storage_dir, *home),
      .desktopDir = platform::CleanJoin({*data, "applications"}),
      .iconDir = platform::CleanJoin({*data, "icons"}),
      .binDir = platform::CleanJoin({*home, ".local", "bin"}),
  };
}

}  // namespace appimage
