// Starting a helper process that dies with the test: its own process group,
// SIGKILL when the test process goes away, stdin from /dev/null.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace testing_support {

struct TiedChild {
  std::vector<std::string> argv;      // argv[0] is looked up on PATH
  std::vector<std::string> env_adds;  // "NAME=value", replacing inherited variables of that name
  int output_fd = -1;                 // becomes stdout and stderr
  int fd3 = -1;                       // becomes descriptor 3 when set
};

// Forks and execs the child; the caller closes its own copies of the descriptors.
base::Result<pid_t> SpawnTied(const TiedChild& child);

// The text of an errno value.
std::string ErrnoText(int e);

}  // namespace testing_support
