// What a running process holds, read from /proc: for tests and figures of a
// daemon under load.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace testing_support {

// Why this process's resident size shows nothing of what the code holds in
// this build, or null when it does: memory tests skip with this reason.
// Freed blocks wait in the address sanitizer's quarantine; the thread
// sanitizer's shadow of every touched page stays resident.
constexpr const char* WhyResidentSizeShowsNothing() {
#if defined(__SANITIZE_ADDRESS__)
  return "the address sanitizer's allocator holds freed blocks in quarantine: the resident size shows nothing here";
#elif defined(__SANITIZE_THREAD__)
  return "the thread sanitizer's shadow of every touched page stays resident: the resident size shows nothing here";
#else
  return nullptr;
#endif
}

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
// The CPU time all threads of `pid` have used, user and system, in seconds (0 when it is gone).
double CpuSecondsOf(pid_t pid);
// The soft and hard limits of open files of `pid` as /proc shows them
// ("1024", "unlimited"); empty when it is gone.
std::pair<std::string, std::string> OpenFileLimitsOf(pid_t pid);

}  // namespace testing_support
