// A backend's long-running tool operation (install, remove, update, ...):
// the tool runs in a process group of its own with standard error merged into
// standard output, and every line it prints is handed out as soon as it is
// read, for the backend to report as progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "internal/platform/process.h"
#include "pkg/base/error.h"

namespace platform {

struct ToolOperation {
  // The tool's name as its error texts begin: "flatpak", "brew", "nix".
  std::string tool;
  // The arguments as a failed run's error text shows them after the name.
  std::string shown_args;
  Command command;
  std::size_t max_line_bytes = 65536;
  // How long a cancelled tool's output is still read before it is abandoned.
  std::chrono::milliseconds kill_grace = kKillGrace;
};

// Runs the operation, calling `on_line` with each raw output line. Errors:
//   "<tool> start: <cause>"  the tool could not be started, or the token was
//                            signalled before the start (ErrCanceled);
//   "<tool> stdout: <cause>" the output pipe could not be set up;
//   "<tool> <shown_args>: <cause>" the tool ran and failed or was cancelled.
// A tool that never started carries a StartError or ErrCanceled in the chain,
// so a caller can tell it from a failed run.
base::Result<void> RunToolOperation(const ToolOperation& operation, const LineHandler& on_line,
                                    std::stop_token stop);

}  // namespace platform
