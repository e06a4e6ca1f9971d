// The Homebrew backend of the system daemon. Homebrew belongs to its own
// account, so every command runs as that account through `sudo`, with the
// policy's switches passed to Homebrew through `env`:
//
//   sudo -H -u linuxbrew env HOMEBREW_FORBID_PACKAGES_FROM_PATHS=1 [HOMEBREW_...=1 ...] <brew> <words> -- <values>
//
// Values that come from callers (package ids, search text, tap names and
// addresses) and cask tokens read from Homebrew's own output always stand after
// the end-of-options marker, and a package id is taken only in the forms
// Homebrew names packages with (arguments.h).
//
// The adapter keeps no state besides its policy, so any number of threads may
// call it at once.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/core/port/backend.h"
#include "internal/core/port/emitter.h"
#include "internal/platform/process.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace brew {

// The account Homebrew is installed for.
inline constexpr const char* kBrewUser = "linuxbrew";

// Where Homebrew lives; the defaults are the system's own locations.
struct Options {
  // The Homebrew program; the backend is available while this file exists.
  std::string program = "/var/home/linuxbrew/.linuxbrew/bin/brew";
  // The Homebrew prefix; installed kegs are under "<prefix>/Cellar/<name>/<version>".
  std::string prefix = "/var/home/linuxbrew/.linuxbrew";
  // The account's home, the working directory of every command.
  std::string home = "/var/home/linuxbrew";
  // The program that switches to the Homebrew account; a name without "/" is looked up on PATH.
  std::string sudo = "sudo";
};

class Adapter final : public port::Backend, public port::BrewPolicySetter {
 public:
  // `emitter` may be null; it must outlive the adapter.
  Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storeapi::BrewPolicy policy, Options options = {});

  // --- port::Backend -------------------------------------------------------
  base::Result<void> AddRepository(std::stop_token stop, const std::string& name, const std::string& url) override;
  base::Result<void> ApplyAllUpdates(std::stop_token stop, const std::string& op_id) override;
  base::Result<void> ApplyUpdate(std::stop_token stop, const std::string& op_id,
                                 const std::string& package_id) override;
  base::Result<storeapi::NullableList<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) override;
  base::Result<void> Clean(std::stop_token stop) override;
  base::Result<std::optional<storeapi::Package>> GetDetails(std::stop_token stop,
                                                            const std::string& package_id) override;
  storeapi::BackendInfo Info(std::stop_token stop) override;
  base::Result<void> Install(std::stop_token stop, const std::string& op_id, const std::string& package_id) override;
  base::Result<storeapi::NullableList<storeapi::InstalledPackage>> ListInstalled(std::stop_token stop) override;
  base::Result<storeapi::NullableList<storeapi::Repository>> ListRepositories(std::stop_token stop) override;
  base::Result<void> Refresh(std::stop_token stop) override;
  base::Result<void> Reinstall(std::stop_token stop, const std::string& op_id,
                               const std::string& package_id) override;
  base::Result<void> RemoveRepository(std::stop_token stop, const std::string& name) override;
  base::Result<storeapi::NullableList<storeapi::SearchResult>> Search(std::stop_token stop,
                                                                      const std::string& query) override;
  base::Result<void> Uninstall(std::stop_token stop, const std::string& op_id,
                               const std::string& package_id) override;

  // --- port::BrewPolicySetter -------------------------------------------------
  // Commands built afterwards use the new switches; running ones keep theirs.
  void SetPolicy(const storeapi::BrewPolicy& policy) override;

 private:
  using Args = std::vector<std::string>;

  // --- commands (command.cpp) ------------------------------------------------
  // Whether the Homebrew program exists.
  bool available() const;
  storeapi::BrewPolicy snapshotPolicy() const;
  // The sudo, env and Homebrew chain with `args` after the program, run in the Homebrew home.
  platform::Command cmd(const Args& args) const;
  // Runs a package operation in a process group of its own and reports every
  // output line as progress of `op_id`.
  base::Result<void> runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const;
  // `word` with one package id, after the availability and the id's form are checked.
  base::Result<void> runPackageOperation(std::stop_token stop, const std::string& op_id, const char* word,
                                         const std::string& package_id) const;
  // Standard output collected whole, standard error discarded.
  base::Result<std::string> runCaptured(std::stop_token stop, const Args& args) const;
  // Both outputs discarded.
  base::Result<void> runPlain(std::stop_token stop, const Args& args) const;

  // --- queries (queries.cpp) ----------------------------------------------------
  // The names one search kind ("--formula" or "--cask") finds, in output order.
  base::Result<std::vector<std::string>> searchType(std::stop_token stop, const std::string& kind,
                                                    const std::string& query) const;
  // Names and summaries of the first casks of `results`, from one Homebrew run.
  void enrichCasks(std::stop_token stop, std::vector<storeapi::SearchResult>& results,
                   std::size_t first_cask) const;
  // The desktop-entry ids an installed keg brings.
  std::vector<std::string> desktopIDs(const std::string& name, const std::string& version) const;

  const storeapi::Scope scope_;
  port::OperationEmitter* const emitter_;
  mutable std::shared_mutex mu_;  // guards policy_
  storeapi::BrewPolicy policy_;
  const Options options_;
};

std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter, storeapi::BrewPolicy policy,
                             Options options = {});

}  // namespace brew
