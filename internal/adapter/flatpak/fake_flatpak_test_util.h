// Test helpers for the Flatpak adapter: a stand-in `flatpak` program that
// records every call, and catalogue trees; progress is recorded by the
// shared RecordingEmitter.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/adapter/appstream/test_files.h"
#include "testing/recording_emitter.h"

namespace flatpak::testing {

using appstream::testing::TempDir;
using appstream::testing::WriteFile;
using testing_support::Progress;
using testing_support::RecordingEmitter;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell script standing in for `flatpak`. Every call appends its arguments
// to a log; then `behaviour`, a shell fragment that sees the arguments in
// "$@" and the helper's directory in $FAKE_DIR, decides what it prints and how
// it ends (exit status 0 when the fragment does not exit).
class FakeFlatpak {
 public:
  explicit FakeFlatpak(const std::string& behaviour = "") {
    const std::string script = "#!/bin/sh\nFAKE_DIR='" + dir_.path() + "'\n" +
                               "printf '%s\\037' \"$@\" >> \"$FAKE_DIR/calls\"\n"
                               "printf '\\n' >> \"$FAKE_DIR/calls\"\n" +
                               behaviour + "\nexit 0\n";
    WriteFile(Program(), script);
    ::chmod(Program().c_str(), 0755);
  }

  std::string Program() const { return dir_ / "flatpak"; }
  const std::string& Dir() const { return dir_.path(); }

  // The argument vectors of all calls so far, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream log(ReadFile(dir_ / "calls"));
    std::string line;
    while (std::getline(log, line)) {
      std::vector<std::string> args;
      std::size_t start = 0;
      for (std::size_t sep; (sep = line.find('\037', start)) != std::string::npos; start = sep + 1) {
        args.push_back(line.substr(start, sep - start));
      }
      calls.push_back(std::move(args));
    }
    return calls;
  }

 private:
  TempDir dir_;
};

// An AppStream catalogue of one remote in an installation directory.
inline void WriteCatalogue(const std::string& installation, const std::string& remote, const std::string& components) {
  WriteFile(installation + "/appstream/" + remote + "/x86_64/active/appstream.xml",
            "<?xml version=\"1.0\"?>\n<components version=\"0.8\">" + components + "</components>");
}

}  // namespace flatpak::testing
