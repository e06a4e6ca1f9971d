// The number of files a daemon may hold open.
#pragma once

#include "pkg/base/error.h"

namespace platform {

// Raises the soft limit of open files to the hard limit. A service manager
// starts a daemon at a soft limit of 1024, far below what a daemon serving
// many callers with tools, sockets and files may need at once.
base::Result<void> RaiseOpenFileLimit();

}  // namespace platform
