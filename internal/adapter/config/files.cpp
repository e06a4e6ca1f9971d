#include "internal/adapter/config/files.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace config {

const base::Error ErrNotExist("file does not exist");
const base::Error ErrUserOverrideDisabled("user priority overrides disabled by system policy");

namespace {

// Joins with "/" and cleans the result: no repeated separators, no "." elements.
std::string CleanJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Files::Files(std::string system_dir, Getenv getenv) : system_dir_(std::move(system_dir)), getenv_(std::move(getenv)) {}

base::Result<std::string> Files::ConfigHome() const {
  std::string xdg = getenv_("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = getenv_("HOME");
  if (home.empty()) return base::Fail(base::Wrap("home dir", base::Error("$HOME is not defined")));
  return CleanJoin({home, ".config"});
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
