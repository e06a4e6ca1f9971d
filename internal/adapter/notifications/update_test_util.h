// An update as the notices list it, for the tests.
#pragma once

#include <string>

#include "pkg/storeapi/records.h"

namespace notifications {

inline storeapi::UpdateInfo Update(std::string backend, std::string name, std::string version) {
  storeapi::UpdateInfo u;
  u.Backend = std::move(backend);
  u.PackageID = name;
  u.Name = std::move(name);
  u.NewVersion = std::move(version);
  return u;
}

}  // namespace notifications
