/*
 * Creates a temporary directory with a shell script named bootc and plain files that hold its
 * answers. The script and the class share nothing but this directory: Set writes the answer files,
 * the script appends to the call logs, and a marker file makes changing commands wait. The script
 * reads the answers afresh on each run, so a new scenario needs no new script. The destructor
 * lifts the hold and then removes the directory.
 */
#include "testing/bootc_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/spawn.h"

namespace testing_support {

namespace {

// The first case compares the whole argument line and exits, so "upgrade --check" never reaches
// the second case, where "upgrade" would wait on the hold and be noted as finished. The second
// looks at the first word only, so "switch" matches with whatever follows it. The note in
// "finished" is written whatever the exit status, so failing commands are listed too.
constexpr char kScript[] = R"SH(#!/bin/sh
# Stand-in bootc: answers from the scenario files beside it.
d=$(dirname "$0")
printf '%s\n' "$*" >> "$d/calls"
case "$*" in
  "status --format=json")
    cat "$d/status.json"
    cat "$d/status.err" >&2
    exit "$(cat "$d/status.exit")" ;;
  "upgrade --check")
    cat "$d/check.out"
    cat "$d/check.err" >&2
    exit "$(cat "$d/check.exit")" ;;
esac
case "$1" in
  upgrade|switch|rollback)
    while [ -e "$d/hold" ]; do sleep 0.02; done
    cat "$d/stream.out"
    cat "$d/stream.err" >&2
    printf '%s\n' "$*" >> "$d/finished"
    exit "$(cat "$d/stream.exit")" ;;
esac
echo "unknown command: $*" >&2
exit 2
)SH";

base::Result<void> WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) return base::Fail("bootc stand-in: writing " + path);
  }
  // The mode is set explicitly because the umask can trim the mode of a new file, and rewriting an
  // existing file leaves its mode alone.
  if (::chmod(path.c_str(), mode) != 0) return base::Fail("bootc stand-in: chmod " + path + ": " + ErrnoText(errno));
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<BootcStandIn>> BootcStandIn::Create(const BootcScenario& scenario) {
  std::unique_ptr<BootcStandIn> s(new BootcStandIn());
  std::string templ = (std::filesystem::temp_directory_path() / "bootc-standin-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail("bootc stand-in: mkdtemp: " + ErrnoText(errno));
  // From here on the destructor removes the directory if a later step fails. mkdtemp makes it with
  // mode 0700, so the chmod that follows opens it to other users.
  s->dir_ = templ;
  ::chmod(s->dir_.c_str(), 0755);
  if (auto r = WriteFile(s->Program(), kScript, 0755); !r) return base::Fail(r.error());
  // Made in advance and writable by everyone, since a script run as another user may append to it
  // but could not create it in a 0755 directory.
  if (auto r = WriteFile(s->dir_ + "/calls", "", 0666); !r) return base::Fail(r.error());
  if (auto r = s->Set(scenario); !r) return base::Fail(r.error());
  return s;
}

BootcStandIn::~BootcStandIn() {
  // Done first so that a command still waiting can leave its loop.
  Release();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string BootcStandIn::SearchPath() const {
  const char* path = std::getenv("PATH");
  // Putting this directory in front makes the script win over an installed bootc. The fallback
  // covers an unset PATH, for which getenv returns null.
  return dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The files are replaced one after another, so call this between commands: one running meanwhile
// could mix two scenarios. A held command reads its stream files only after Release, so it answers
// from the scenario set by then.
base::Result<void> BootcStandIn::Set(const BootcScenario& scenario) {
  const std::pair<const char*, std::string> files[] = {
      {"status.json", scenario.status_json},
      {"status.err", scenario.status_stderr},
      {"status.exit", std::to_string(scenario.status_exit)},
      {"check.out", scenario.check_output},
      {"check.err", scenario.check_stderr},
      {"check.exit", std::to_string(scenario.check_exit)},
      {"stream.out", scenario.stream_stdout},
      {"stream.err", scenario.stream_stderr},
      {"stream.exit", std::to_string(scenario.stream_exit)},
  };
  for (const auto& [name, text] : files) {
    if (auto r = WriteFile(dir_ + "/" + name, text); !r) return r;
  }
  return base::Ok();
}

base::Result<void> BootcStandIn::Hold() { return WriteFile(dir_ + "/hold", ""); }

// Does nothing when no hold is set, as unlink then simply fails and the result is ignored.
void BootcStandIn::Release() { ::unlink((dir_ + "/hold").c_str()); }

std::vector<std::string> BootcStandIn::Calls() const { return Lines(dir_ + "/calls"); }

std::vector<std::string> BootcStandIn::Finished() const { return Lines(dir_ + "/finished"); }

// A file that does not exist gives an empty list, which is the case for "finished" until a
// changing command has ended.
std::vector<std::string> BootcStandIn::Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace testing_support
