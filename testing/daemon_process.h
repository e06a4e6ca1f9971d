// A long-running program (a daemon under test) started for one test.
//
//   auto d = testing_support::DaemonProcess::Start({.argv = AsNobody({"/path/to/tamsel"}),
//                                                   .env = {"HOME=/tmp/x"}});
//   (*d)->WaitForOutput("tamsel online", 10s);
//   (*d)->Signal(SIGTERM);
//   std::optional<int> status = (*d)->Wait(10s);   // exit status, or 128 + signal
//
// The program runs in a process group of its own with PR_SET_PDEATHSIG(SIGKILL)
// (the signal follows the thread that called Start), its standard output and
// standard error go to a file, never to the test's own pipes, and standard
// input is /dev/null. The destructor kills the group and reaps the program.
//
// A program that changes its credentials loses the death signal (the kernel
// clears it); AsNobody asks setpriv to set it again after the change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace testing_support {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// argv run as uid and gid 65534 without supplementary groups, through setpriv.
std::vector<std::string> AsNobody(std::vector<std::string> argv);
// Likewise as `uid` (group 65534).
std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv);

// A fresh directory under the temporary directory, owned by `uid`:`gid`, mode
// 0700, removed with everything in it when the object goes.
class OwnedTempDir {
 public:
  static base::Result<std::unique_ptr<OwnedTempDir>> Create(uid_t uid = kNobodyUid, gid_t gid = kNobodyGid);
  ~OwnedTempDir();
  OwnedTempDir(const OwnedTempDir&) = delete;
  OwnedTempDir& operator=(const OwnedTempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  OwnedTempDir() = default;
  std::string path_;
};

// Writes a file, and makes it and every directory made on the way to it
// belong to user 65534; directories that were already there keep their owner.
base::Result<void> WriteOwned(const std::string& path, const std::string& content, mode_t mode = 0644);

struct DaemonOptions {
  std::vector<std::string> argv;  // argv[0] looked up on PATH
  std::vector<std::string> env{};  // "NAME=value" additions, replacing variables of the same name
};

class DaemonProcess {
 public:
  static base::Result<std::unique_ptr<DaemonProcess>> Start(DaemonOptions options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Everything the program has written so far (standard output and error, merged).
  std::string Output() const;
  // Waits until the output holds `text`; false when the time is up or the program has ended without it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  // Sends a signal to the program (not to its group).
  base::Result<void> Signal(int signal);
  // Waits for the program to end: its exit status, or 128 + the signal that
  // ended it; nullopt when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  DaemonProcess() = default;
  bool Reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;  // holds the output file
};

}  // namespace testing_support
