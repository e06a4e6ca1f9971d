// Runs a program for a test and collects its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "testing/patience.h"

namespace testing_support {

struct CommandResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string output;  // standard output and standard error, merged
};

// Runs argv (argv[0] looked up on PATH) with stdin from /dev/null, environment
// additions as "NAME=value" (replacing variables of the same name), and waits
// at most `timeout` (then kills it and fails).
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                                       std::chrono::milliseconds timeout = kPatience);

}  // namespace testing_support
