#include "internal/platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform {
namespace {

// From a soft limit below the hard one, as a service manager starts a
// daemon, to the hard limit; the hard limit itself stays.
TEST(OpenFilesTest, TheSoftLimitIsRaisedToTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  struct rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const base::Result<void> raised = RaiseOpenFileLimit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised.has_value()) << raised.error().Text();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace platform
