// A stand-in `bootc` program for tests, driven by a scenario the test gives.
//
//   auto bootc = testing_support::BootcStandIn::Create({.status_json = R"({"status": {...}})"});
//   testing_support::ScopedEnv path("PATH", (*bootc)->SearchPath().c_str());   // bootc first on PATH
//
// The program is a shell script in a directory of its own. It appends its
// arguments (joined by blanks) to a call log and answers:
//   "status --format=json"  status_json on standard output, status_stderr on
//                           standard error, exit status status_exit;
//   "upgrade --check"       check_output, then check_stderr on standard error,
//                           exit status check_exit;
//   "upgrade", "switch ...", "rollback"
//                           stream_stdout, then stream_stderr on standard error,
//                           exit status stream_exit; while held (Hold), it
//                           waits until Release before it writes anything;
//                           at its end it notes its arguments (Finished).
// Anything else: "unknown command" on standard error, exit status 2.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace testing_support {

struct BootcScenario {
  std::string status_json = R"({"status": {"booted": null}})";
  std::string status_stderr{};
  int status_exit = 0;
  std::string check_output{};
  std::string check_stderr{};
  int check_exit = 0;
  std::string stream_stdout{};
  std::string stream_stderr{};
  int stream_exit = 0;
};

class BootcStandIn {
 public:
  static base::Result<std::unique_ptr<BootcStandIn>> Create(const BootcScenario& scenario);
  ~BootcStandIn();
  BootcStandIn(const BootcStandIn&) = delete;
  BootcStandIn& operator=(const BootcStandIn&) = delete;

  // The directory holding the program (mode 0755, readable by every user).
  const std::string& Directory() const { return dir_; }
  std::string Program() const { return dir_ + "/bootc"; }
  // The directory, ":" and the current PATH.
  std::string SearchPath() const;

  // Replaces the scenario for the calls that follow.
  base::Result<void> Set(const BootcScenario& scenario);
  // The changing commands wait from now on until Release.
  base::Result<void> Hold();
  void Release();
  // The argument lists of every call so far, oldest first.
  std::vector<std::string> Calls() const;
  // The argument lists of the changing commands that ran to their end.
  std::vector<std::string> Finished() const;

 private:
  BootcStandIn() = default;
  static std::vector<std::string> Lines(const std::string& path);
  std::string dir_;
};

}  // namespace testing_support
