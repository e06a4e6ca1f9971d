/*
 * Builds a throwaway directory holding a shell script that poses as nix, and talks to it through
 * plain files. Each run of the script appends one record to the calls file, then looks up the
 * reply files for its kind; On writes those files, and Calls parses the records back. Replies are
 * read afresh on every run, so a later On changes the answer to the next call without a new
 * program.
 */
#include "testing/nix_fake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// Records the call in one write (arguments end with \037, the environment
// starts after \036, the record ends with \035), then answers from the
// reply files of its kind.
constexpr const char* kScript = R"SH(#!/bin/sh
FAKE_DIR='@DIR@'
export FAKE_DIR
record="$FAKE_DIR/record.$$"
printf '%s\037' "$@" > "$record"
printf '\036' >> "$record"
env | grep '^NIXPKGS_' | sort | tr '\n' '\037' >> "$record"
printf '\035' >> "$record"
cat "$record" >> "$FAKE_DIR/calls"
rm -f "$record"
if [ "$1" = "--extra-experimental-features" ]; then shift 2; fi
case "$1" in
  profile|flake|registry|store) kind="$1-$2" ;;
  --version) kind=version ;;
  *) kind="$1" ;;
esac
reply="$FAKE_DIR/replies/$kind"
if [ -f "$reply.sleep" ]; then sleep "$(cat "$reply.sleep")"; fi
if [ -f "$reply.sh" ]; then . "$reply.sh"; fi
if [ -f "$reply.out" ]; then cat "$reply.out"; fi
if [ -f "$reply.exit" ]; then exit "$(cat "$reply.exit")"; fi
exit 0
)SH";

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// chmod. The chmod is needed because the umask narrows the mode of a newly created file.
void WriteOpen(const std::string& path, const std::string& text, mode_t mode = 0666) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Treats sep as a terminator: "a\037\037" gives "a" and an empty string, and text after the last
// separator is dropped.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  return parts;
}

}  // namespace

FakeNix::FakeNix() {
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-nix-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directories(dir_ + "/bin");
  std::filesystem::create_directories(dir_ + "/replies");
  // mkdtemp makes the directory 0700; callers under another user need write access, as the script
  // creates its record file there.
  for (const std::string& d : {dir_, dir_ + "/bin", dir_ + "/replies"}) ::chmod(d.c_str(), 0777);

  std::string script = kScript;
  script.replace(script.find("@DIR@"), 5, dir_);
  WriteOpen(Program(), script, 0755);
  WriteOpen(dir_ + "/calls", "");
}

FakeNix::~FakeNix() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeNix::Program() const { return dir_ + "/bin/nix"; }
std::string FakeNix::BinDir() const { return dir_ + "/bin"; }

void FakeNix::On(const std::string& kind, const NixReply& reply) {
  const std::string base = dir_ + "/replies/" + kind;
  WriteOpen(base + ".out", reply.out);
  WriteOpen(base + ".exit", std::to_string(reply.exit));
  if (reply.delay.count() > 0) {
    std::ostringstream seconds;
    // Adding 1000 keeps the leading zeros of the milliseconds: 2050 ms gives 1050, cut to "050",
    // so the text is "2.050".
    seconds << reply.delay.count() / 1000 << "." << std::to_string(1000 + reply.delay.count() % 1000).substr(1);
    WriteOpen(base + ".sleep", seconds.str());
  } else {
    // A sleep or script file left from an earlier reply of this kind would still take effect.
    std::filesystem::remove(base + ".sleep");
  }
  if (!reply.script.empty()) {
    WriteOpen(base + ".sh", reply.script + "\n");
  } else {
    std::filesystem::remove(base + ".sh");
  }
}

std::vector<NixCall> FakeNix::Calls() const {
  std::ifstream in(dir_ + "/calls", std::ios::binary);
  std::vector<NixCall> calls;
  std::string line;
  while (std::getline(in, line, '\035')) {
    // The first \036 parts arguments from environment: "eval\037x\037\036\035" yields the
    // arguments "eval" and "x" and no variables.
    const std::size_t split = line.find('\036');
    if (split == std::string::npos) continue;
    NixCall call;
    call.args = Split(line.substr(0, split), '\037');
    call.env = Split(line.substr(split + 1), '\037');
    calls.push_back(std::move(call));
  }
  return calls;
}

// Repeats the case statement of the script, so a change to how kinds are named must be made in
// both.
std::vector<NixCall> FakeNix::CallsOf(const std::string& kind) const {
  std::vector<NixCall> matching;
  for (NixCall& call : Calls()) {
    // Works on a copy, so the returned call keeps its features option.
    std::vector<std::string> a = call.args;
    if (a.size() >= 2 && a[0] == "--extra-experimental-features") a.erase(a.begin(), a.begin() + 2);
    std::string k;
    if (!a.empty() && (a[0] == "profile" || a[0] == "flake" || a[0] == "registry" || a[0] == "store")) {
      k = a[0] + "-" + (a.size() > 1 ? a[1] : "");
    } else if (!a.empty()) {
      k = a[0] == "--version" ? "version" : a[0];
    }
    if (k == kind) matching.push_back(std::move(call));
  }
  return matching;
}

void FakeNix::ClearCalls() { WriteOpen(dir_ + "/calls", ""); }

}  // namespace testing_support
