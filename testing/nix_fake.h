// A stand-in `nix` program for tests. It records every call (its argument
// vector and the NIXPKGS_* part of its environment) and answers each kind of
// call from what the test set for it: standard output, exit status, a delay,
// or a shell fragment of its own.
//
//   FakeNix nix;
//   nix.On("profile-list", {.out = R"({"elements": {}})"});
//   nix.On("eval", {.exit = 1, .delay = 4s});
//   ... run code with nix.Program(), or with nix.BinDir() first on PATH ...
//   nix.Calls();
//
// A call's kind is its subcommand: the first argument after
// "--extra-experimental-features" "nix-command flakes", joined with a "-" to the
// second for "profile", "flake", "registry" and "store" ("profile-add",
// "flake-metadata"); "version" for "--version". A kind without a reply prints
// nothing and exits 0. Files are open to every user, so a daemon run as
// another user can call the program too.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct NixReply {
  std::string out{};                  // printed on standard output
  int exit = 0;                       // exit status
  std::chrono::milliseconds delay{};  // waited before anything else
  // Shell run after the delay and before the output; "$@" holds the arguments
  // after the features option, $FAKE_DIR the program's directory. It may exit.
  std::string script{};
};

struct NixCall {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the NIXPKGS_* variables, "NAME=value", sorted
};

class FakeNix {
 public:
  FakeNix();
  ~FakeNix();
  FakeNix(const FakeNix&) = delete;
  FakeNix& operator=(const FakeNix&) = delete;

  // The program, and the directory to put first on PATH.
  std::string Program() const;
  std::string BinDir() const;
  const std::string& Dir() const { return dir_; }

  // Sets (or replaces) the reply to every later call of one kind.
  void On(const std::string& kind, const NixReply& reply);

  // Every call so far, in the order they ended their recording.
  std::vector<NixCall> Calls() const;
  // The calls of one kind.
  std::vector<NixCall> CallsOf(const std::string& kind) const;
  void ClearCalls();

 private:
  std::string dir_;
};

}  // namespace testing_support
