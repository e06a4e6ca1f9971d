// The environment of the process.
#include "cmd/tamsel/startup.h"

namespace tamsel {

base::LogLevel LogThreshold(const platform::Getenv& getenv) {
  return getenv("TAMSEL_DEBUG").empty() ? base::LogLevel::kInfo : base::LogLevel::kDebug;
}

}  // namespace tamsel
