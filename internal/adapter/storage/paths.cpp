/*
 * Turns a scope into the path of its state database; only the user scope reads the environment.
 */
#include "internal/adapter/storage/paths.h"

#include <cstdlib>
#include <filesystem>

#include "pkg/base/quote.h"

namespace storage {
using platform::CleanJoin;

base::Result<std::string> PathFor(const storeapi::Scope& scope, const Getenv& getenv, std::string_view system_path) {
  // Scopes are compared exactly, so "User" falls through to the failure.
  if (scope == storeapi::kScopeUser) return UserPath(getenv);
  if (scope == storeapi::kScopeSystem) return std::string(system_path);
  return base::Fail("invalid scope " + base::Quote(scope));
}

base::Result<std::string> UserPath(const Getenv& getenv) {
  auto data_home = platform::UserDataHome(getenv);
  // The failure is passed on unchanged, keeping its "home dir: ..." text.
  if (!data_home) return data_home;
  return CleanJoin({*data_home, "quillmoor-store", "state.db"});
}

}  // namespace storage
