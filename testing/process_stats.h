// What a running process holds, read from /proc: for tests and figures of a
// daemon under load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace testing_support {

// The processes whose parent is `pid`.
std::size_t ChildrenOf(pid_t pid);
// The threads of `pid` (0 when it is gone).
std::size_t ThreadsOf(pid_t pid);
// The resident memory of `pid` in KiB (0 when it is gone).
std::size_t ResidentKiB(pid_t pid);
// The highest resident memory `pid` has had, in KiB (0 when it is gone).
std::size_t PeakResidentKiB(pid_t pid);
// The file descriptors `pid` holds open (0 when it is gone).
std::size_t DescriptorsOf(pid_t pid);
// The soft and hard limits of open files of `pid` as /proc shows them
// ("1024", "unlimited"); empty when it is gone.
std::pair<std::string, std::string> OpenFileLimitsOf(pid_t pid);

}  // namespace testing_support
