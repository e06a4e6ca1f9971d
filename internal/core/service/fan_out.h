// The store's fan-outs to its backends use the shared fan-out of base: tasks
// on the fixed pool, the caller running what the pool cannot take at once.
#pragma once

#include "pkg/base/fan_out.h"

namespace service {

using base::FanOut;

}  // namespace service
