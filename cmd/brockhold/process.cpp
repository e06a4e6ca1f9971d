// The environment of the process.
#include "cmd/brockhold/startup.h"

namespace brockhold {

base::LogLevel LogThreshold(const platform::Getenv& getenv) {
  return getenv("BROCKHOLD_DEBUG").empty() ? base::LogLevel::kInfo : base::LogLevel::kDebug;
}

}  // namespace brockhold
