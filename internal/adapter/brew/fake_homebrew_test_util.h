// Test helpers for the Homebrew adapter: stand-in `sudo` and `brew` scripts in
// a temporary Homebrew tree.
//
// The `sudo` stand-in refuses (exit status 97) unless its options are exactly
// "-H -u linuxbrew"; then it records its whole argument vector and runs the
// rest of it. The `brew` stand-in records its arguments, its HOMEBREW_*
// variables and its working directory, then runs `behaviour`, a shell fragment
// that sees the arguments in "$@" and decides what Homebrew prints and how it
// ends (exit status 0 when the fragment does not exit).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/adapter/brew/adapter.h"
#include "testing/daemon_process.h"

namespace brew::testing {

using Args = std::vector<std::string>;

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines of fields separated by the unit separator (a field may hold blanks).
inline std::vector<Args> ReadRecords(const std::string& path) {
  std::vector<Args> records;
  std::istringstream log(ReadFile(path));
  std::string line;
  while (std::getline(log, line)) {
    Args fields;
    std::size_t start = 0;
    for (std::size_t sep; (sep = line.find('\037', start)) != std::string::npos; start = sep + 1) {
      fields.push_back(line.substr(start, sep - start));
    }
    records.push_back(std::move(fields));
  }
  return records;
}

class FakeHomebrew {
 public:
  explicit FakeHomebrew(const std::string& behaviour = "") {
    auto dir = testing_support::OwnedTempDir::Create(::getuid(), ::getgid());
    if (!dir) throw std::runtime_error(dir.error().Text());
    dir_ = std::move(*dir);
    std::filesystem::create_directories(Home());
    // Each record is built first and written with one printf, so the two
    // searches that run at once never interleave their lines.
    const std::string record = "record() { f=\"$1\"; shift; line=''; for a in \"$@\"; do line=\"$line$a$(printf '\\037')\"; "
                               "done; printf '%s\\n' \"$line\" >> \"" + dir_->Path() + "/$f\"; }\n";
    WriteFile(Sudo(),
              "#!/bin/sh\n" + record +
                  "if [ \"$1\" != -H ] || [ \"$2\" != -u ] || [ \"$3\" != linuxbrew ]; then\n"
                  "  echo \"sudo: unexpected options: $*\" >&2; exit 97\nfi\n"
                  "record sudo-calls \"$@\"\nshift 3\nexec \"$@\"\n",
              0755);
    WriteFile(Program(),
              "#!/bin/sh\n" + record +
                  "record brew-calls \"$@\"\n"
                  "record brew-envs $(env | grep '^HOMEBREW_' | sort) \"cwd=$(pwd)\"\n" + behaviour + "\nexit 0\n",
              0755);
  }

  Options options() const { return {.program = Program(), .prefix = Prefix(), .home = Home(), .sudo = Sudo()}; }

  std::string Prefix() const { return dir_->Path() + "/home/.linuxbrew"; }
  std::string Program() const { return Prefix() + "/bin/brew"; }
  std::string Home() const { return dir_->Path() + "/home"; }
  std::string Sudo() const { return dir_->Path() + "/sudo"; }

  // The argument vectors Homebrew was called with, in order.
  std::vector<Args> BrewCalls() const { return ReadRecords(dir_->Path() + "/brew-calls"); }
  // The sorted HOMEBREW_* variables of each call, then "cwd=" and its working directory.
  std::vector<Args> BrewEnvs() const { return ReadRecords(dir_->Path() + "/brew-envs"); }
  // The argument vectors sudo was called with.
  std::vector<Args> SudoCalls() const { return ReadRecords(dir_->Path() + "/sudo-calls"); }

 private:
  std::unique_ptr<testing_support::OwnedTempDir> dir_;
};

}  // namespace brew::testing
