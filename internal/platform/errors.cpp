/*
 * Defines the error values for cancellation and for expired time limits.
 */
#include "internal/platform/errors.h"

namespace platform {

const base::Error ErrCanceled("context canceled");
const base::Error ErrDeadlineExceeded("context deadline exceeded");

}  // namespace platform
