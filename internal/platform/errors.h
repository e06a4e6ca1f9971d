// Errors shared by the child-process runner and the HTTP client.
#pragma once

#include "pkg/base/error.h"

namespace platform {

// The caller's stop token was signalled: before a child started, or while it
// ran and it still ended successfully, or during an HTTP exchange.
extern const base::Error ErrCanceled;

// A time limit ran out (a captured child's time-out, an HTTP time-out).
extern const base::Error ErrDeadlineExceeded;

}  // namespace platform
