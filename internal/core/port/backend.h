// The package-backend port and its optional abilities.
//
// Every backend implements Backend. The optional abilities are separate small
// interfaces; Store asks a backend object for them at run time with
// dynamic_cast, so a backend offers exactly the abilities it inherits.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace port {

using storeapi::NullableList;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual base::Result<void> AddRepository(std::stop_token stop, const std::string& name, const std::string& url) = 0;
  // An error that is or wraps ErrBackendUnavailable means this backend takes no part.
  virtual base::Result<void> ApplyAllUpdates(std::stop_token stop, const std::string& op_id) = 0;
  virtual base::Result<void> ApplyUpdate(std::stop_token stop, const std::string& op_id,
                                         const std::string& package_id) = 0;
  virtual base::Result<NullableList<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) = 0;
  virtual base::Result<void> Clean(std::stop_token stop) = 0;
  virtual base::Result<std::optional<storeapi::Package>> GetDetails(std::stop_token stop,
                                                                    const std::string& package_id) = 0;
  // Never fails.
  virtual storeapi::BackendInfo Info(std::stop_token stop) = 0;
  virtual base::Result<void> Install(std::stop_token stop, const std::string& op_id,
                                     const std::string& package_id) = 0;
  virtual base::Result<NullableList<storeapi::InstalledPackage>> ListInstalled(std::stop_token stop) = 0;
  virtual base::Result<NullableList<storeapi::Repository>> ListRepositories(std::stop_token stop) = 0;
  virtual base::Result<void> Refresh(std::stop_token stop) = 0;
  virtual base::Result<void> Reinstall(std::stop_token stop, const std::string& op_id,
                                       const std::string& package_id) = 0;
  virtual base::Result<void> RemoveRepository(std::stop_token stop, const std::string& name) = 0;
  virtual base::Result<NullableList<storeapi::SearchResult>> Search(std::stop_token stop,
                                                                    const std::string& query) = 0;
  virtual base::Result<void> Uninstall(std::stop_token stop, const std::string& op_id,
                                       const std::string& package_id) = 0;
};

// Several packages in one call of the backend's tool (Flatpak, Nix).
class BatchBackend {
 public:
  virtual ~BatchBackend() = default;
  virtual base::Result<void> ApplyUpdateBatch(std::stop_token stop, const std::string& op_id,
                                              const std::vector<std::string>& package_ids) = 0;
  virtual base::Result<void> InstallBatch(std::stop_token stop, const std::string& op_id,
                                          const std::vector<std::string>& package_ids) = 0;
  virtual base::Result<void> UninstallBatch(std::stop_token stop, const std::string& op_id,
                                            const std::vector<std::string>& package_ids) = 0;
};

// Archived versions of an app (AppImage).
class VersionedBackend {
 public:
  virtual ~VersionedBackend() = default;
  virtual base::Result<NullableList<storeapi::AppImageVersion>> ListVersions(std::stop_token stop,
                                                                             const std::string& app_name) = 0;
  virtual base::Result<void> Rollback(std::stop_token stop, const std::string& app_name,
                                      const std::string& version) = 0;
};

// An app's update-source override (AppImage).
class UpdateSourceConfigurer {
 public:
  virtual ~UpdateSourceConfigurer() = default;
  virtual base::Result<void> ClearUpdateSource(std::stop_token stop, const std::string& app_name) = 0;
  virtual base::Result<void> SetUpdateSource(std::stop_token stop, const std::string& app_name,
                                             const std::string& config_json) = 0;
};

// Install from .flatpakref text (Flatpak).
class RefInstaller {
 public:
  virtual ~RefInstaller() = default;
  virtual base::Result<void> InstallFlatpakref(std::stop_token stop, const std::string& op_id,
                                               const std::string& flatpakref) = 0;
};

// An app's add-ons (Flatpak).
class AddonLister {
 public:
  virtual ~AddonLister() = default;
  virtual base::Result<NullableList<storeapi::AddonSummary>> ListAddons(std::stop_token stop,
                                                                        const std::string& app_id) = 0;
};

// The backend's categories with their apps (Flatpak).
class CategoryLister {
 public:
  virtual ~CategoryLister() = default;
  virtual base::Result<NullableList<storeapi::CategoryCount>> ListCategories(std::stop_token stop) = 0;
};

// The apps of one category (Flatpak).
class CategorySearcher {
 public:
  virtual ~CategorySearcher() = default;
  virtual base::Result<NullableList<storeapi::SearchResult>> SearchByCategory(std::stop_token stop,
                                                                              const std::string& category) = 0;
};

// Takes a changed Nix policy while running (Nix).
class NixPolicySetter {
 public:
  virtual ~NixPolicySetter() = default;
  virtual void SetPolicy(const storeapi::NixPolicy& policy) = 0;
};

// Takes a changed Homebrew policy while running (Homebrew).
class BrewPolicySetter {
 public:
  virtual ~BrewPolicySetter() = default;
  virtual void SetPolicy(const storeapi::BrewPolicy& policy) = 0;
};

}  // namespace port
