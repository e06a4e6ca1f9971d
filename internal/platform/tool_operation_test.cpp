// What a backend's tool operation adds to the runner that the backends' own
// tests cannot reach: output that cannot be set up is named apart from a tool
// that cannot start.
#include "internal/platform/tool_operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

using ::testing::StartsWith;

// Runs the operation in a forked child that cannot open one more descriptor,
// so creating the output pipe fails, and returns the error text it got.
std::string ErrorWithoutFreeDescriptors(const ToolOperation& operation) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto ran = RunToolOperation(operation, [](std::string_view) {}, std::stop_token());
    const std::string text = ran ? "ok" : ran.error().Text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(ToolOperationTest, AnOutputThatCannotBeSetUpIsNamedStdoutNotStart) {
  ToolOperation operation{.tool = "brew", .shown_args = "install -- jq", .command = {}};
  operation.command.program = "/bin/sh";
  operation.command.args = {"-c", "exit 0"};
  EXPECT_THAT(ErrorWithoutFreeDescriptors(operation), StartsWith("brew stdout: pipe2: "));
}

}  // namespace
}  // namespace platform
