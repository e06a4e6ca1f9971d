#include "internal/platform/user_dirs.h"

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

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

base::Result<std::string> HomeDir(const Getenv& getenv) {
  std::string home = getenv("HOME");
  if (home.empty()) return base::Fail(base::Wrap("home dir", base::Error("$HOME is not defined")));
  return home;
}

namespace {

base::Result<std::string> XdgDir(const Getenv& getenv, const char* variable, std::string_view fallback) {
  std::string dir = getenv(variable);
  if (!dir.empty()) return dir;
  auto home = HomeDir(getenv);
  if (!home) return home;
  return CleanJoin({*home, fallback});
}

}  // namespace

base::Result<std::string> UserConfigHome(const Getenv& getenv) { return XdgDir(getenv, "XDG_CONFIG_HOME", ".config"); }

base::Result<std::string> UserDataHome(const Getenv& getenv) {
  return XdgDir(getenv, "XDG_DATA_HOME", ".local/share");
}

}  // namespace platform
