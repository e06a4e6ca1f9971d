/*
 * Lifts the process's soft limit on open files to its hard limit.
 */
#include "internal/platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>

#include "internal/platform/atomic_file.h"

namespace platform {

base::Result<void> RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Fail("open file limit: " + SystemErrorText(errno));
  if (limit.rlim_cur == limit.rlim_max) return base::Ok();
  // An unprivileged process may raise its soft limit this far; the hard one is passed back
  // unchanged.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Fail("raising open file limit: " + SystemErrorText(errno));
  return base::Ok();
}

}  // namespace platform
