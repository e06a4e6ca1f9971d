// What a running process holds, read from /proc: for tests and figures of a
// daemon under load.
#pragma once

#include <sys/types.h>

#include <cstddef>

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

}  // namespace testing_support
