// Where each daemon keeps its state database.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/user_dirs.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace storage {

inline constexpr std::string_view kSystemDatabasePath = "/var/lib/quillmoor-store/state.db";

using platform::Getenv;
using platform::ProcessGetenv;

// The database of the scope: the fixed system path for "system", UserPath for
// "user"; any other scope fails with `invalid scope "<scope>"`.
base::Result<std::string> PathFor(const storeapi::Scope& scope, const Getenv& getenv = ProcessGetenv,
                                  std::string_view system_path = kSystemDatabasePath);

// "<data directory>/quillmoor-store/state.db", the data directory being
// XDG_DATA_HOME when set and not empty, else "<HOME>/.local/share". Fails with
// "home dir: ..." when HOME is needed and not set.
base::Result<std::string> UserPath(const Getenv& getenv = ProcessGetenv);

}  // namespace storage
