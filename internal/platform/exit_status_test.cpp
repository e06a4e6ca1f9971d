/*
 * Feeds hand-built wait statuses to ExitText and compares the complete texts, so no child process
 * is needed.
 */
#include "internal/platform/exit_status.h"

#include <gtest/gtest.h>

#include <csignal>

namespace platform {
namespace {

// Wait statuses as the kernel encodes them.
constexpr int Exited(int code) { return (code & 0xff) << 8; }
// The signal sits in the low seven bits and 0x80 marks a core dump: SIGSEGV with a core is 11 |
// 0x80 = 139.
constexpr int Signaled(int signal_number, bool core = false) { return signal_number | (core ? 0x80 : 0); }

TEST(ExitTextTest, WordsEveryKindOfEnd) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {Exited(0), "exit status 0"},
      {Exited(1), "exit status 1"},
      {Exited(255), "exit status 255"},
      {Signaled(SIGKILL), "signal: killed"},
      {Signaled(SIGTERM), "signal: terminated"},
      {Signaled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {Signaled(SIGXCPU), "signal: CPU time limit exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitText(c.status), c.text) << c.status;
}

// SIGRTMIN can be a run-time value, so the expected text is computed.
TEST(ExitTextTest, SignalWithoutNameIsNumbered) { EXPECT_EQ(SignalName(SIGRTMIN + 3), "signal " + std::to_string(SIGRTMIN + 3)); }

}  // namespace
}  // namespace platform
