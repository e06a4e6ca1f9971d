// One started child process: its pipes, its exit descriptor, and kill and reap
// operations that are safe to call from a cancellation callback on another
// thread. Used by the runner in process.cpp only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "internal/platform/process.h"
#include "pkg/base/error.h"

namespace platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  // Starts the command with standard input from /dev/null. Standard output
  // goes to a pipe when `pipe_stdout`, else to /dev/null; standard error as
  // `stderr_mode` says (merged into a discarded standard output is discarded).
  static base::Result<std::unique_ptr<ChildProcess>> Start(const Command& command, bool pipe_stdout,
                                                           ErrorOutput stderr_mode);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  // Read ends of the output pipes; -1 when absent or closed.
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  void CloseStdout() { stdout_.Reset(); }
  void CloseStderr() { stderr_.Reset(); }

  // Becomes readable once the child has exited; -1 when the kernel offers no
  // process descriptors (callers then poll TryReap).
  int exit_fd() const { return pidfd_.get(); }

  // Sends SIGKILL to the child's group when it has one of its own, else to the
  // process; `include_leader` also signals the process itself (it may have
  // left its group). Does nothing once the child has been reaped, so a reused
  // process id is never hit. Returns whether a signal was sent.
  bool Kill(bool include_leader);

  // Reaps the child if it has exited. True once reaped.
  bool TryReap();

  // Valid after TryReap returned true. `lost` means another part of the
  // process reaped the child and its status is unknown.
  int wait_status() const { return wait_status_; }
  bool lost() const { return lost_; }

 private:
  ChildProcess(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}

  const pid_t pid_;
  const bool own_group_;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;

  std::mutex mu_;  // guards reaped_ against a concurrent Kill
  bool reaped_ = false;
  int wait_status_ = 0;
  bool lost_ = false;
};

}  // namespace platform
