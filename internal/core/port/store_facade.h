// The store operations that a bus server calls; Store implements them.
// An "op id" result is the id of a newly registered operation, returned
// before the work is done.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace port {

using storeapi::NullableList;
using OpID = std::string;

// The result type tells a caller where failure shows up. With Result<OpID>, an error means no id
// was handed out, so there is nothing to follow; once an id is returned, the work's own outcome
// has to come later under that id. With other Result types the outcome is in the return value
// itself. Methods that return a plain list or record have no way to report a failure, so an
// implementation has to absorb it.
class StoreFacade {
 public:
  virtual ~StoreFacade() = default;

  virtual base::Result<void> AcceptNixLicense(std::stop_token stop, const std::vector<std::string>& packages) = 0;
  // The bool comes on top of the error and has no counterpart in port::Backend, whose
  // AddRepository returns Result<void>. Test the Result before reading the bool. The backend comes
  // first here and in RemoveRepository, but last in the package calls.
  virtual base::Result<bool> AddRepository(std::stop_token stop, const storeapi::Backend& backend,
                                           const std::string& name, const std::string& url) = 0;
  // Names no backend and yields a single id, so one operation stands for the updates of every
  // backend that takes part.
  virtual base::Result<OpID> ApplyAllUpdates(std::stop_token stop) = 0;
  virtual base::Result<OpID> ApplyUpdate(std::stop_token stop, const std::string& package_id,
                                         const storeapi::Backend& backend) = 0;
  // One id covers the whole list: three package ids still give one operation, and so one final
  // success or failure, not one per package.
  virtual base::Result<OpID> ApplyUpdateBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                              const storeapi::Backend& backend) = 0;
  // Absent when there is nothing; never an error.
  virtual NullableList<storeapi::UpdateInfo> CheckUpdates(std::stop_token stop) = 0;
  // Gives no op id, so a caller cannot match progress signals to this call and learns the outcome
  // only when it returns.
  virtual base::Result<void> Clean(std::stop_token stop) = 0;
  virtual base::Result<void> ClearAppImageUpdateSource(std::stop_token stop, const std::string& app_name) = 0;
  virtual storeapi::DaemonSettings GetDaemonSettings(std::stop_token stop) = 0;
  // Has three outcomes: an error, success with an empty optional, and success with a package.
  // Check the Result first, then the optional.
  virtual base::Result<std::optional<storeapi::Package>> GetDetails(std::stop_token stop,
                                                                    const std::string& package_id,
                                                                    const storeapi::Backend& backend) = 0;
  virtual base::Result<storeapi::EffectivePriority> GetPriority(std::stop_token stop) = 0;
  virtual base::Result<OpID> Install(std::stop_token stop, const std::string& package_id,
                                     const storeapi::Backend& backend) = 0;
  virtual base::Result<OpID> InstallBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                          const storeapi::Backend& backend) = 0;
  // Takes the text of the .flatpakref, and no backend, because only a backend with the
  // RefInstaller ability can take it.
  virtual base::Result<OpID> InstallFlatpakref(std::stop_token stop, const std::string& flatpakref) = 0;
  // Present, empty when none is active.
  virtual std::vector<storeapi::Operation> ListActiveOperations(std::stop_token stop) = 0;
  virtual base::Result<NullableList<storeapi::AddonSummary>> ListAddons(std::stop_token stop,
                                                                        const std::string& app_id,
                                                                        const storeapi::Backend& backend) = 0;
  // The AppImage calls identify an app by name alone, with neither a package id nor a backend
  // argument.
  virtual base::Result<NullableList<storeapi::AppImageVersion>> ListAppImageVersions(std::stop_token stop,
                                                                                     const std::string& app_name) = 0;
  virtual std::vector<storeapi::BackendInfo> ListBackends(std::stop_token stop) = 0;
  // A plain vector, unlike the NullableList results, so it can be empty but not absent.
  virtual std::vector<storeapi::CategoryCount> ListCategories(std::stop_token stop) = 0;
  virtual NullableList<storeapi::InstalledPackage> ListInstalled(std::stop_token stop) = 0;
  virtual base::Result<NullableList<storeapi::Repository>> ListRepositories(std::stop_token stop,
                                                                            const storeapi::Backend& backend) = 0;
  virtual base::Result<void> Refresh(std::stop_token stop) = 0;
  virtual base::Result<OpID> Reinstall(std::stop_token stop, const std::string& package_id,
                                       const storeapi::Backend& backend) = 0;
  virtual base::Result<bool> RemoveRepository(std::stop_token stop, const storeapi::Backend& backend,
                                              const std::string& name) = 0;
  virtual base::Result<void> ResetPriority(std::stop_token stop) = 0;
  virtual base::Result<void> RollbackAppImage(std::stop_token stop, const std::string& app_name,
                                              const std::string& version) = 0;
  virtual NullableList<storeapi::SearchResult> Search(std::stop_token stop, const std::string& query) = 0;
  virtual NullableList<storeapi::SearchResult> SearchByCategory(std::stop_token stop,
                                                                const std::string& category) = 0;
  virtual base::Result<void> SetAppImageUpdateSource(std::stop_token stop, const std::string& app_name,
                                                     const std::string& config_json) = 0;
  // Takes a complete DaemonSettings, not a set of differences. To alter one field and keep the
  // rest, use ChangeDaemonSettings.
  virtual base::Result<void> SetDaemonSettings(std::stop_token stop, const storeapi::DaemonSettings& settings) = 0;

  // Changes the settings in force: `change` edits a copy of them and the
  // result is saved like SetDaemonSettings; a failed change saves nothing.
  // Store reads, changes and saves as one step, so that no concurrent change
  // is lost; this fallback is for facades that keep no settings of their own.
  using SettingsChange = std::function<base::Result<void>(storeapi::DaemonSettings&)>;
  // Runs `change` once, on the calling thread, before returning. An override has to keep the same
  // outcomes: the error of `change` if it fails, otherwise the result of the save.
  virtual base::Result<void> ChangeDaemonSettings(std::stop_token stop, const SettingsChange& change) {
    storeapi::DaemonSettings settings = GetDaemonSettings(stop);
    // Returning here leaves SetDaemonSettings uncalled, so `change` may fail halfway through its
    // edits: the half-edited copy is simply dropped.
    if (auto changed = change(settings); !changed) return changed;
    return SetDaemonSettings(stop, settings);
  }
  virtual base::Result<void> SetPriority(std::stop_token stop, const storeapi::Priority& priority) = 0;
  virtual base::Result<OpID> Uninstall(std::stop_token stop, const std::string& package_id,
                                       const storeapi::Backend& backend) = 0;
  virtual base::Result<OpID> UninstallBatch(std::stop_token stop, const std::vector<std::string>& package_ids,
                                            const storeapi::Backend& backend) = 0;
};

}  // namespace port
