/*
 * Works out where each configuration file lives and defines the error values its callers test for.
 * System paths join the constructor's directory with a file name and cannot report failure. User
 * paths first ask for the configuration home through the stored getenv_ on every call, so a failed
 * lookup is returned in place of a path.
 */
#include "internal/adapter/config/files.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace config {

// LoadFile wraps this value, and LoadSystem and LoadUser recognise it with Is() to treat a missing
// file as normal.
const base::Error ErrNotExist("file does not exist");
const base::Error ErrUserOverrideDisabled("user priority overrides disabled by system policy");

using platform::CleanJoin;

Files::Files(std::string system_dir, Getenv getenv) : system_dir_(std::move(system_dir)), getenv_(std::move(getenv)) {}

base::Result<std::string> Files::ConfigHome() const {
  return platform::UserConfigHome(getenv_);
}

std::string Files::SystemPath(std::string_view file) const { return CleanJoin({system_dir_, file}); }

base::Result<std::string> Files::UserPath(std::string_view file) const {
  base::Result<std::string> home = ConfigHome();
  if (!home) return base::Fail(home.error());
  return CleanJoin({*home, "quillmoor", "store", file});
}

base::Result<std::string> Files::DaemonSettingsPath(const storeapi::Scope& scope) const {
  if (scope == storeapi::kScopeUser) return UserDaemonSettingsPath();
  return SystemPath(kDaemonSettingsFile);
}

base::Result<std::string> Files::UserDaemonSettingsPath() const { return UserPath(kDaemonSettingsFile); }
base::Result<std::string> Files::UserAppImagePath() const { return UserPath(kAppImageSettingsFile); }
base::Result<std::string> Files::UserConfigPath() const { return UserPath(kPriorityFile); }
std::string Files::SystemPriorityPath() const { return SystemPath(kPriorityFile); }

}  // namespace config
