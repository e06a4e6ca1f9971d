// The Nix backend: packages of the nixpkgs flake in a Nix profile (the user's
// own in scope "user", the default system profile in scope "system"), driven
// through the `nix` command line with the "nix-command" and "flakes" features.
//
// Every `nix` command line is built in one place (cmd), which adds the policy
// switches, the system profile and the end-of-options marker before caller
// values. The package policy can change while the daemon runs (SetPolicy);
// each command takes a fresh copy of it, and the managed "config.nix" follows
// every change. Any number of threads may call the adapter at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/nix/caches.h"
#include "internal/adapter/nix/config_file.h"
#include "internal/adapter/nix/names.h"
#include "internal/adapter/nixsearch/client.h"
#include "internal/adapter/storage/database.h"
#include "internal/core/port/backend.h"
#include "internal/core/port/emitter.h"
#include "internal/platform/process.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace nix {

inline constexpr std::string_view kSystemProfile = "/nix/var/nix/profiles/default";

struct Options {
  // The tool; a name without "/" is looked up on PATH.
  std::string program = "nix";
  std::string system_profile{kSystemProfile};
  // Where "config.nix" of each scope lives.
  ConfigLocation config{};
  // The package search service.
  nixsearch::Settings search{};
  // The bound on the channel detection during construction.
  std::chrono::milliseconds channel_timeout{3000};
  UnixClock now = SystemUnixNow;
};

// One `nix` command line as the backend's callers give it: `words` are the
// subcommand and the backend's own arguments and options, `values` come from
// a caller or from the tool's output and stand after the end-of-options marker.
struct Args {
  std::vector<std::string> words{};
  std::vector<std::string> values{};

  // The words, then the values, joined by blanks (for messages).
  std::string Text() const;
};

class Adapter final : public port::Backend, public port::BatchBackend, public port::NixPolicySetter {
 public:
  // Use New, which also brings "config.nix" in line and detects the channel.
  Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storage::Database* db, const base::Logger* logger,
          storeapi::NixPolicy policy, Options options);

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

  // --- port::BatchBackend ---------------------------------------------------
  base::Result<void> ApplyUpdateBatch(std::stop_token stop, const std::string& op_id,
                                      const std::vector<std::string>& package_ids) override;
  base::Result<void> InstallBatch(std::stop_token stop, const std::string& op_id,
                                  const std::vector<std::string>& package_ids) override;
  base::Result<void> UninstallBatch(std::stop_token stop, const std::string& op_id,
                                    const std::vector<std::string>& package_ids) override;

  // --- port::NixPolicySetter --------------------------------------------------
  // Replaces the policy and rewrites "config.nix".
  void SetPolicy(const storeapi::NixPolicy& policy) override;

  // --- exposed for tests and for New -----------------------------------------
  // The child process for one command line, not yet started.
  platform::Command cmd(const Args& args) const;
  // A copy of the policy in force.
  storeapi::NixPolicy snapshotPolicy() const;
  // Brings "config.nix" in line with the policy; a failure is logged at warn.
  void syncConfig();
  // Points the search client at the index of the channel of the local nixpkgs.
  void detectChannel();
  const nixsearch::Client& searchClient() const { return search_api_; }
  // Metadata of the attributes from one evaluation of the flake.
  base::Result<std::map<std::string, nixMeta>> evalFlakeMeta(std::stop_token stop, const std::string& flake_ref,
                                                             const std::vector<std::string>& attrs) const;

 private:
  // --- running commands (command.cpp) ------------------------------------------
  base::Result<std::string> runCaptured(std::stop_token stop, const Args& args,
                                        std::chrono::milliseconds timeout = {}) const;
  base::Result<void> runPlain(std::stop_token stop, const Args& args) const;
  // Runs a package operation and reports its output as progress (operations.cpp).
  base::Result<void> runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const;

  // --- queries (queries.cpp, profile.cpp) --------------------------------------------
  base::Result<std::vector<profileElement>> listProfileElements(std::stop_token stop) const;
  base::Result<std::string> flakeLockedURL(std::stop_token stop, const std::string& flake_ref, bool refresh) const;
  base::Result<std::string> flakeRev(std::stop_token stop, const std::string& flake_ref) const;
  void overlayInstalled(std::stop_token stop, storeapi::Package& package, const std::string& id) const;
  void enrichSearchResults(std::stop_token stop, std::vector<storeapi::SearchResult>& results) const;
  base::Result<std::vector<storeapi::SearchResult>> searchLocal(std::stop_token stop, const std::string& query,
                                                                bool show_dev) const;
  base::Result<storeapi::Package> detailsLocal(std::stop_token stop, const std::string& id) const;
  base::Result<void> refreshMeta(std::stop_token stop) const;
  void applyCachedMeta(std::stop_token stop, storeapi::Package& package, const profileElement& element) const;

  const base::Logger& log() const { return logger_ != nullptr ? *logger_ : base::DiscardLogger(); }

  const storeapi::Scope scope_;
  port::OperationEmitter* const emitter_;
  const base::Logger* const logger_;
  const Options options_;
  std::unique_ptr<metaStore> meta_;
  std::unique_ptr<esStore> es_cache_;
  nixsearch::Client search_api_;

  mutable std::shared_mutex mu_;  // guards policy_
  storeapi::NixPolicy policy_;
  std::mutex config_mu_;  // one write of "config.nix" at a time
};

// The search-service channel for the output of "nix eval --raw nixpkgs#lib.version":
// "nixos-24.05" for a two-part version, else "nixos-unstable".
std::string searchChannel(std::string_view version_output);

// Builds the backend: its cache tables (a failure is logged at warn and leaves
// that cache out), the search client, "config.nix" in line with `policy`, and
// the search index of the local channel (at most `channel_timeout`). `db`,
// `emitter` and `logger` may be null and must outlive the adapter. Never fails.
std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter, storage::Database* db,
                             const base::Logger* logger, storeapi::NixPolicy policy, Options options = {});

}  // namespace nix
