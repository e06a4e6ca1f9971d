// The Flatpak backend: every answer and every change goes through the
// `flatpak` command line tool; the installation itself is only ever read
// (catalogue index, exported desktop entries and icons, installed metadata).
//
// The adapter keeps no state of its own besides what it is built with, so any
// number of threads may call it at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/appstream/flatpak_index.h"
#include "internal/adapter/flatpak/addons.h"
#include "internal/core/port/backend.h"
#include "internal/core/port/emitter.h"
#include "internal/platform/process.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace flathub {
class Stats;
}

namespace flatpak {

struct Options {
  // The tool; a name without "/" is looked up on PATH.
  std::string program = "flatpak";
  // Where flatpakref files are written while they are installed; empty:
  // $TMPDIR, else "/tmp", read at each install.
  std::string temp_dir{};
  // The installation directory that is read for desktop entries, icons and
  // metadata; empty: appstream::FlatpakBaseDir of the scope.
  std::string installation_dir{};
  // How long a cancelled package operation may take to end, output included,
  // before its tool is killed again and its output abandoned.
  std::chrono::milliseconds kill_grace = platform::kKillGrace;
};

class Adapter final : public port::Backend,
                      public port::BatchBackend,
                      public port::RefInstaller,
                      public port::AddonLister,
                      public port::CategoryLister,
                      public port::CategorySearcher {
 public:
  // `emitter`, `index` and `stats` may be null; the emitter must outlive the adapter.
  Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, std::shared_ptr<appstream::FlatpakIndex> index,
          std::shared_ptr<flathub::Stats> stats, Options options = {});
  ~Adapter() override;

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

  // --- port::RefInstaller ---------------------------------------------------
  base::Result<void> InstallFlatpakref(std::stop_token stop, const std::string& op_id,
                                       const std::string& flatpakref) override;

  // --- optional abilities ----------------------------------------------------
  base::Result<storeapi::NullableList<storeapi::AddonSummary>> ListAddons(std::stop_token stop,
                                                                          const std::string& app_id) override;
  base::Result<storeapi::NullableList<storeapi::CategoryCount>> ListCategories(std::stop_token stop) override;
  base::Result<storeapi::NullableList<storeapi::SearchResult>> SearchByCategory(
      std::stop_token stop, const std::string& category) override;

 private:
  using Args = std::vector<std::string>;

  // --- commands (command.cpp) ------------------------------------------------
  // "--system" or "--user".
  std::string scopeFlag() const;
  // The tool with the scope flag first, then `args`.
  platform::Command cmd(const Args& args) const;
  // Runs a package operation in a process group of its own and reports every
  // output line as progress of `op_id`.
  base::Result<void> runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const;
  // Standard output collected whole, standard error discarded.
  base::Result<std::string> runCaptured(std::stop_token stop, const Args& args) const;
  // Both outputs discarded.
  base::Result<void> runPlain(std::stop_token stop, const Args& args) const;
  // The remote of an id in the catalogue index; "" without an index.
  std::string remoteFor(const std::string& id) const;
  // The directory that flatpakref files are written to.
  std::string tempDir() const;
  // The installation directory of the scope.
  base::Result<std::string> installationDir() const;

  // --- queries (queries.cpp) ----------------------------------------------------
  // Completes a package from the catalogue index without overwriting what it has.
  void enrich(storeapi::Package& package) const;
  storeapi::Package detailsFromIndex(std::stop_token stop, const std::string& id) const;
  // Recent downloads from the statistics service, for apps catalogued by "flathub".
  void fillDownloads(std::stop_token stop, storeapi::Package& package) const;
  // The installed hicolor icons of the app, in place of catalogue icons.
  void fillDiskIcons(storeapi::Package& package) const;
  // The exported desktop-entry ids, each given to the installed app it belongs to.
  void fillDesktopIDs(std::vector<storeapi::InstalledPackage>& installed) const;

  // --- add-ons (addons.cpp) ----------------------------------------------------
  // The app's extension points from the tool (its installed metadata, else the
  // metadata its remote offers) and its installed branch.
  extMatcher parentExtMatcher(std::stop_token stop, const std::string& app_id) const;
  // The same from the installation on disk, without running the tool; nothing
  // when the app's metadata cannot be read.
  std::optional<extMatcher> parentExtMatcherFromDisk(const std::string& app_id) const;
  // The installed apps and runtimes of the scope as "id/branch".
  std::set<std::string> installedExtRefs(std::stop_token stop) const;
  int64_t compatibleAddonCount(const std::string& app_id) const;

  const storeapi::Scope scope_;
  port::OperationEmitter* const emitter_;
  const std::shared_ptr<appstream::FlatpakIndex> index_;
  const std::shared_ptr<flathub::Stats> stats_;
  const Options options_;
};

std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter,
                             std::shared_ptr<appstream::FlatpakIndex> index, std::shared_ptr<flathub::Stats> stats,
                             Options options = {});

}  // namespace flatpak
