#include "internal/adapter/storage/paths.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/base/quote.h"

namespace storage {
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

base::Result<std::string> PathFor(const storeapi::Scope& scope, const Getenv& getenv, std::string_view system_path) {
  if (scope == storeapi::kScopeUser) return UserPath(getenv);
  if (scope == storeapi::kScopeSystem) return std::string(system_path);
  return base::Fail("invalid scope " + base::Quote(scope));
}

base::Result<std::string> UserPath(const Getenv& getenv) {
  std::string data_home = getenv("XDG_DATA_HOME");
  if (data_home.empty()) {
    std::string home = getenv("HOME");
    if (home.empty()) return base::Fail(base::Wrap("home dir", base::Error("$HOME is not defined")));
    data_home = CleanJoin({home, ".local", "share"});
  }
  return CleanJoin({data_home, "quillmoor-store", "state.db"});
}

}  // namespace storage
