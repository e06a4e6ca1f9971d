// The shared error values. Each is one process-wide object recognised by
// identity (base::Error::Is) through any number of wrappings.
#pragma once

#include "pkg/base/error.h"

namespace port {

inline const base::Error ErrPackageNotFound{"package not found"};
inline const base::Error ErrBackendUnavailable{"backend unavailable"};
inline const base::Error ErrPackageAlreadyInstalled{"package already installed"};
inline const base::Error ErrPermissionDenied{"permission denied"};
inline const base::Error ErrOSManagerUnavailable{"os manager unavailable"};
inline const base::Error ErrNoRollbackDeployment{"no rollback deployment available"};
inline const base::Error ErrOSOperationInProgress{"an os operation is already in progress"};

}  // namespace port
