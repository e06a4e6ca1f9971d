// Store: the facade behind both daemons' bus servers. It keeps the table of
// registered backends, routes each call to one of them (explicit name, the
// backend that has the package installed, or the priority rules) or fans it
// out to all, registers package operations, ranks and merges searches, and
// keeps the daemon settings in force.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/port/backend.h"
#include "internal/core/port/config.h"
#include "internal/core/port/store_facade.h"
#include "internal/core/service/operations.h"
#include "internal/core/service/shared_run.h"
#include "pkg/base/logger.h"
#include "pkg/base/memory.h"

namespace service {

using storeapi::NullableList;

// A registered backend with the name it is registered under.
struct NamedBackend {
  storeapi::Backend name;
  port::Backend* backend;
};

class Store : public port::StoreFacade {
 public:
  using SettingsApplier = std::function<void(const storeapi::DaemonSettings&)>;
  // Checks a changed settings record against the one in force before it is
  // saved; its failure refuses the change.
  using SettingsValidator = std::function<base::Result<void>(const storeapi::DaemonSettings& current,
                                                             const storeapi::DaemonSettings& changed)>;

  // `priority` and `settings` may be null. Store owns none of its collaborators.
  Store(storeapi::Scope scope, Operations* ops, port::PriorityProvider* priority, port::SettingsStore* settings,
        const base::Logger* logger, storeapi::DaemonSettings cfg);

  // Stores the backend under the name, replacing one registered under it.
  void Register(const storeapi::Backend& name, port::Backend* backend);
  // Sets the callback that receives every changed settings record.
  void SetSettingsApplier(SettingsApplier applier);
  // Sets the check that every settings change must pass before it is saved.
  void SetSettingsValidator(SettingsValidator validator);
  // Sets what hands freed memory back to the system after a search that
  // built more results than it keeps (base::ReturnFreedMemory unless set).
  // Set before the store serves calls.
  void SetMemoryReturner(std::function<void()> returner) { return_freed_memory_ = std::move(returner); }
  // Whether an update operation (single, batch or all) is pending or running.
  bool UpdateInProgress() const;
  // How many callers wait for the metadata refresh in progress (for diagnostics and tests).
  std::size_t RefreshCallers() const { return refresh_run_.Callers(); }

  // --- StoreFacade ---------------------------------------------------------
  base::Result<void> AcceptNixLicense(std::stop_token stop, const std::vector<std::string>& packages) override;
  base::Result<bool> AddRepository(std::stop_token stop, const storeapi::Backend& backend, const std::string& name,
                                   const std::string& url) override;
  base::Result<port::OpID> ApplyAllUpdates(std::stop_token stop) override;
  base::Result<port::OpID> ApplyUpdate(std::stop_token stop, const std::string& package_id,
                                       const storeapi::Backend& backend) override;
  base::Result<port::OpID> ApplyUpdateBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                            const storeapi::Backend& backend) override;
  NullableList<storeapi::UpdateInfo> CheckUpdates(std::stop_token stop) override;
  base::Result<void> ChangeDaemonSettings(std::stop_token stop, const SettingsChange& change) override;
  base::Result<void> Clean(std::stop_token stop) override;
  base::Result<void> ClearAppImageUpdateSource(std::stop_token stop, const std::string& app_name) override;
  storeapi::DaemonSettings GetDaemonSettings(std::stop_token stop) override;
  base::Result<std::optional<storeapi::Package>> GetDetails(std::stop_token stop, const std::string& package_id,
                                                            const storeapi::Backend& backend) override;
  base::Result<storeapi::EffectivePriority> GetPriority(std::stop_token stop) override;
  base::Result<port::OpID> Install(std::stop_token stop, const std::string& package_id,
                                   const storeapi::Backend& backend) override;
  base::Result<port::OpID> InstallBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                        const storeapi::Backend& backend) override;
  base::Result<port::OpID> InstallFlatpakref(std::stop_token stop, const std::string& flatpakref) override;
  std::vector<storeapi::Operation> ListActiveOperations(std::stop_token stop) override;
  base::Result<NullableList<storeapi::AddonSummary>> ListAddons(std::stop_token stop, const std::string& app_id,
                                                                const storeapi::Backend& backend) override;
  base::Result<NullableList<storeapi::AppImageVersion>> ListAppImageVersions(std::stop_token stop,
                                                                             const std::string& app_name) override;
  std::vector<storeapi::BackendInfo> ListBackends(std::stop_token stop) override;
  std::vector<storeapi::CategoryCount> ListCategories(std::stop_token stop) override;
  NullableList<storeapi::InstalledPackage> ListInstalled(std::stop_token stop) override;
  base::Result<NullableList<storeapi::Repository>> ListRepositories(std::stop_token stop,
                                                                    const storeapi::Backend& backend) override;
  base::Result<void> Refresh(std::stop_token stop) override;
  base::Result<port::OpID> Reinstall(std::stop_token stop, const std::string& package_id,
                                     const storeapi::Backend& backend) override;
  base::Result<bool> RemoveRepository(std::stop_token stop, const storeapi::Backend& backend,
                                      const std::string& name) override;
  base::Result<void> ResetPriority(std::stop_token stop) override;
  base::Result<void> RollbackAppImage(std::stop_token stop, const std::string& app_name,
                                      const std::string& version) override;
  NullableList<storeapi::SearchResult> Search(std::stop_token stop, const std::string& query) override;
  NullableList<storeapi::SearchResult> SearchByCategory(std::stop_token stop, const std::string& category) override;
  base::Result<void> SetAppImageUpdateSource(std::stop_token stop, const std::string& app_name,
                                             const std::string& config_json) override;
  base::Result<void> SetDaemonSettings(std::stop_token stop, const storeapi::DaemonSettings& settings) override;
  base::Result<void> SetPriority(std::stop_token stop, const storeapi::Priority& priority) override;
  base::Result<port::OpID> Uninstall(std::stop_token stop, const std::string& package_id,
                                     const storeapi::Backend& backend) override;
  base::Result<port::OpID> UninstallBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                          const storeapi::Backend& backend) override;

 private:
  // What a single-package operation does on its backend.
  using PackageCall = base::Result<void> (port::Backend::*)(std::stop_token, const std::string&, const std::string&);
  using BatchCall = base::Result<void> (port::BatchBackend::*)(std::stop_token, const std::string&,
                                                               const std::vector<std::string>&);
  enum class Resolve { kForInstall, kInstalled };

  // --- routing (store.cpp) ---
  base::Result<port::Backend*> Get(const storeapi::Backend& name) const;
  std::vector<NamedBackend> All() const;
  std::vector<NamedBackend> Discoverable() const;
  base::Result<storeapi::Backend> ResolveInstalled(std::stop_token stop, const std::string& package_id);
  base::Result<storeapi::Backend> ResolveBackendForInstall(const std::string& package_id,
                                                           const storeapi::Category& category);
  // Checks `settings` against `current`, saves, replaces and hands over; the
  // caller holds settings_change_mu_.
  base::Result<void> CommitSettings(const storeapi::DaemonSettings& current, const storeapi::DaemonSettings& settings);
  void ApplyLiveSettings(const storeapi::DaemonSettings& settings);

  // --- package operations (store_operations.cpp) ---
  // What an operation does, given its id.
  using OpWork = std::function<base::Result<void>(std::stop_token, const std::string&)>;
  // Registers an operation and runs `work` for it; fails when it cannot be registered.
  base::Result<port::OpID> StartOp(std::stop_token stop, const storeapi::OperationType& type,
                                   const std::string& label, const storeapi::Backend& backend, OpWork work);
  base::Result<port::OpID> StartPackageOp(std::stop_token stop, const storeapi::OperationType& type,
                                          const std::string& package_id, const storeapi::Backend& given,
                                          Resolve resolve, PackageCall call, bool settle);
  base::Result<port::OpID> StartBatchOp(std::stop_token stop, const storeapi::OperationType& type,
                                        const std::vector<std::string>& package_ids, const storeapi::Backend& name,
                                        BatchCall batch_call, PackageCall single_call);
  base::Result<void> ApplyAllUpdatesWork(std::stop_token stop, const std::string& op_id);
  void SettleUpdates(std::stop_token stop, const std::vector<NamedBackend>& backends);
  // Runs `call` on every backend of `backends` at once; returns the first recorded failure.
  base::Result<void> FanOutUntilFirstError(std::stop_token stop,
                                           base::Result<void> (port::Backend::*call)(std::stop_token));

  // --- search (store_search.cpp) ---
  using InstalledSets = std::map<storeapi::Backend, std::set<std::string>>;
  NullableList<storeapi::SearchResult> DedupSearch(std::stop_token stop,
                                                   std::vector<storeapi::SearchResult> results);
  NullableList<storeapi::SearchResult> DedupSearch(std::vector<storeapi::SearchResult> results,
                                                   const InstalledSets& installed);
  std::vector<storeapi::Backend> BackendPriorityOrder();
  // The ids each backend has installed (ids and app ids), by backend.
  InstalledSets InstalledRefs(std::stop_token stop);
  // Gathers the installed ids of several backends from several threads.
  class InstalledRefCollector {
   public:
    void Add(const NamedBackend& nb, std::stop_token stop);
    InstalledSets Take();

   private:
    std::mutex mu_;  // guards refs_
    InstalledSets refs_;
  };

  const storeapi::Scope scope_;
  Operations* const ops_;
  port::PriorityProvider* const priority_;
  port::SettingsStore* const settings_;
  const base::Logger* const logger_;

  mutable std::shared_mutex mu_;  // guards backends_
  std::map<storeapi::Backend, port::Backend*> backends_;

  mutable std::shared_mutex cfg_mu_;  // guards cfg_, apply_cfg_ and validate_cfg_
  storeapi::DaemonSettings cfg_;
  SettingsApplier apply_cfg_;
  SettingsValidator validate_cfg_;

  // Serialises whole settings changes (read, change, check, save, replace,
  // hand-over) so that two concurrent changes never lose one another. Held
  // across the save on purpose.
  std::mutex settings_change_mu_;

  // Concurrent refreshes share one run of the backends' refresh.
  SharedRun refresh_run_;

  std::function<void()> return_freed_memory_;
};

}  // namespace service
