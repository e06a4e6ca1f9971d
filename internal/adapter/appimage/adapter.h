// The AppImage backend: installs AppImages from the catalogue feed, from a
// download address or from a local file, integrates them into the desktop
// (desktop entry, icons, command link, embedded AppStream data), keeps and
// restores earlier versions, and updates them through their update sources.
//
// The state lives in three tables of the daemon's state database and in the
// scope's four directories. Downloaded AppImages are never run: their file
// system image is unpacked by `unsquashfs`.
//
// Any number of threads may call the adapter at once; only the feed address
// changes after construction, under a lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/appimage/busy_names.h"
#include "internal/adapter/appimage/download.h"
#include "internal/adapter/appimage/icons.h"
#include "internal/adapter/appimage/paths.h"
#include "internal/adapter/appimage/providers/registry.h"
#include "internal/adapter/appimage/rows.h"
#include "internal/adapter/appimage/tree.h"
#include "internal/adapter/appimage/undo_log.h"
#include "internal/adapter/storage/database.h"
#include "internal/core/port/backend.h"
#include "internal/core/port/emitter.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/storeapi/records.h"

namespace appimage {

// The public catalogue feed.
inline constexpr const char* kDefaultFeedURL = "https://appimage.github.io/feed.json";
// Sent with every request of the backend.
inline constexpr const char* kUserAgent = "quillmoor-store/0.1";

struct Options {
  // The scope's directories; absent: the fixed places of the scope.
  std::optional<ScopePaths> paths{};
  // Where HOME and XDG_DATA_HOME are read (user scope).
  platform::Getenv getenv = platform::ProcessGetenv;
  // Where extraction directories are made; empty: $TMPDIR, else "/tmp".
  std::string temp_dir{};
  // The program that unpacks the file system image.
  std::string unsquashfs = "unsquashfs";
  // The feed address at start and after RemoveRepository.
  std::string default_feed_url = kDefaultFeedURL;
  // A download that brings less than 1 KiB per second for this long fails.
  std::chrono::seconds download_stall_limit{60};
  // The most a download may bring when its release declares no smaller size.
  std::int64_t max_download_bytes = kMaxDownloadBytes;
  // Trusted certificates for downloads and the feed; empty: the system's.
  std::string ca_file{};
  // Where the update providers find their services.
  providers::Options providers{};
};

class Adapter final : public port::Backend, public port::VersionedBackend, public port::UpdateSourceConfigurer {
 public:
  // `emitter` may be null (progress is dropped) and must outlive the adapter.
  Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storage::Database& db,
          storeapi::AppImageSettings settings, ScopePaths paths, Options options);
  ~Adapter() override;

  // --- port::Backend -------------------------------------------------------
  base::Result<void> AddRepository(std::stop_token stop, const std::string& name, const std::string& url) override;
  base::Result<void> ApplyAllUpdates(std::stop_token stop, const std::string& op_id) override;
  base::Result<void> ApplyUpdate(std::stop_token stop, const std::string& op_id, const std::string& name) override;
  base::Result<storeapi::NullableList<storeapi::UpdateInfo>> CheckUpdates(std::stop_token stop) override;
  base::Result<void> Clean(std::stop_token stop) override;
  base::Result<std::optional<storeapi::Package>> GetDetails(std::stop_token stop, const std::string& id) override;
  storeapi::BackendInfo Info(std::stop_token stop) override;
  base::Result<void> Install(std::stop_token stop, const std::string& op_id, const std::string& reference) override;
  base::Result<storeapi::NullableList<storeapi::InstalledPackage>> ListInstalled(std::stop_token stop) override;
  base::Result<storeapi::NullableList<storeapi::Repository>> ListRepositories(std::stop_token stop) override;
  base::Result<void> Refresh(std::stop_token stop) override;
  base::Result<void> Reinstall(std::stop_token stop, const std::string& op_id, const std::string& name) override;
  base::Result<void> RemoveRepository(std::stop_token stop, const std::string& name) override;
  base::Result<storeapi::NullableList<storeapi::SearchResult>> Search(std::stop_token stop,
                                                                      const std::string& query) override;
  base::Result<void> Uninstall(std::stop_token stop, const std::string& op_id, const std::string& name) override;

  // --- port::VersionedBackend -------------------------------------------------
  base::Result<storeapi::NullableList<storeapi::AppImageVersion>> ListVersions(std::stop_token stop,
                                                                               const std::string& name) override;
  base::Result<void> Rollback(std::stop_token stop, const std::string& name, const std::string& version) override;

  // --- port::UpdateSourceConfigurer ---------------------------------------------
  base::Result<void> ClearUpdateSource(std::stop_token stop, const std::string& name) override;
  base::Result<void> SetUpdateSource(std::stop_token stop, const std::string& name,
                                     const std::string& config_json) override;

  const ScopePaths& paths() const { return paths_; }
  const storeapi::AppImageSettings& settings() const { return settings_; }
  std::string feedURL() const;

  // Finishes or undoes the operations that an earlier run left unfinished
  // (journal.h) and removes its extraction directories, once per start and
  // before the daemon serves. Only one process per state database does so:
  // the first to call holds a lock beside the database for its life; a
  // second gets the error "recovery lock <path>: held by another process".
  base::Result<Recovered> Recover();

  // The installed version that an integration replaces, and what becomes of
  // it once the new version is in place.
  struct Replaced {
    installedRow row;
    // Archived (when versions are kept and its file exists), else removed.
    bool archive = false;
    // A rollback: the archived version being restored, whose archive row goes.
    std::string restoring{};
    // An update source set by hand on `row` outlives an integration of an
    // AppImage that names none of its own.
    bool keep_update_source = false;
  };

  // Unpacks the AppImage at `staged_path` and integrates it under `name`:
  // desktop entry, icons, command link (only without a desktop entry),
  // embedded metadata, the file moved to the app's final path in the apps
  // directory and the row written. Everything that can fail for the new
  // version is read and checked before anything installed changes; a failure
  // after that puts back what it had replaced, `replaced` included, which is
  // set aside rather than deleted until the row is written. The changes go
  // into `undo` (the operation's, which staged the file), else into a log of
  // the integration's own. Progress 0.88, 0.95 and 1.0 under `op_id`.
  base::Result<void> integrate(std::stop_token stop, const std::string& op_id, const std::string& name,
                               const std::string& staged_path, const std::string& source_url,
                               const std::string& zsync_url, const std::string& version,
                               const Replaced* replaced = nullptr, UndoLog* undo = nullptr);

 private:
  // --- progress ---------------------------------------------------------------
  void progress(const std::string& op_id, const std::string& message) const;
  void progressAt(const std::string& op_id, double fraction, const std::string& message) const;

  // --- install pipeline (install.cpp) -------------------------------------------
  // Where an install's file comes from.
  struct Source {
    std::string name{};        // empty: derived from the address or file name
    std::string url{};         // a download address, or
    std::string local_path{};  // a local file
    std::string zsync_url{};
    std::string version{};
    std::string sha256{};  // the download's expected digest, when known
    std::int64_t size = 0;  // the download's declared size; 0 or less when unknown
  };
  // A fetched and verified file at its staging path, ready for integration.
  struct Staged {
    std::string name{};
    std::string path{};
    std::string source_url{};
    std::string zsync_url{};
    std::string version{};
    std::string copied_from{};  // the absolute path of a copied local file
  };
  // A download address, a local file, or a catalogue entry (looked up, and
  // its latest GitHub release resolved when it has no address of its own).
  base::Result<Source> resolveReference(std::stop_token stop, const std::string& op_id, const std::string& reference);
  // Each writes the staging file as a change of `undo`, removed unless the
  // operation commits.
  base::Result<Staged> stage(std::stop_token stop, const std::string& op_id, const Source& source, UndoLog& undo);
  // Downloads into the staging path and checks the digest when one is known.
  base::Result<Staged> stageDownload(std::stop_token stop, const std::string& op_id, const Source& source,
                                     UndoLog& undo);
  // Copies a local file into the staging path.
  base::Result<Staged> stageLocal(const std::string& path, UndoLog& undo);
  // Integrates the staged file in place of `replaced` (may be null).
  base::Result<void> place(std::stop_token stop, const std::string& op_id, const Staged& staged,
                           const Replaced* replaced, UndoLog& undo);

  // --- queries and updates (queries.cpp) --------------------------------------------
  struct ProviderChoice {
    providers::ProviderPtr provider;
    providers::Config config;
  };
  // The row's update provider and its configuration; nothing when it has none
  // or they cannot be read.
  std::optional<ProviderChoice> providerFor(const installedRow& row) const;

  // --- integration (integrate.cpp) ---------------------------------------------
  // Fails unless a desktop entry can launch AppImages from the apps directory.
  base::Result<void> checkLaunchable() const;
  // Writes the app's desktop entry, setting aside what stood at its path.
  // The path written; the error is the cause.
  base::Result<std::string> writeDesktopEntry(UndoLog& undo, const std::string& name,
                                              const std::string& content) const;
  // Copies one icon as `name`, setting aside what stood at its path; the
  // path written, empty when the icon was left out.
  std::string writeIcon(UndoLog& undo, const Tree& tree, const copyPlan& plan, const std::string& name) const;
  // The icons named `icon_name` (planIcons), each copied with writeIcon.
  std::vector<installedIcon> writeIcons(UndoLog& undo, const Tree& tree, const std::string& icon_name) const;
  // Keeps the embedded AppStream icon once the unpacked tree is gone: the
  // icon copied among the app's icons, unless one of `installed` is that
  // very file. The path of the kept file, empty when it could not be copied.
  std::string keepEmbeddedIcon(UndoLog& undo, const Tree& tree, const std::string& icon_path,
                               const std::vector<installedIcon>& installed) const;
  // Sets aside the desktop entry, icons and command link of `row` for good.
  void setAsideIntegration(UndoLog& undo, const installedRow& row) const;
  // A link named after the app in lower case in binDir, pointing at
  // `final_path`. Never replaces anything but a link of this backend.
  base::Result<std::string> createBinSymlink(UndoLog& undo, const std::string& name,
                                             const std::string& final_path) const;
  // Whether `link` points at an AppImage in the apps directory.
  bool isOwnLink(const std::string& link) const;
  // Whether `link` is a symbolic link to exactly `target`.
  bool linksTo(const std::string& link, const std::string& target) const;
  // Deletes the row of `row.name` and then the files it names: the
  // AppImage, desktop entry, icons and command link (only while it points at
  // the AppImage). Error: "delete row: ...".
  base::Result<void> removeApp(const installedRow& row);
  std::string tempDir() const;
  std::string finalPathFor(const std::string& name) const;

  // --- archive (versions.cpp) -------------------------------------------------
  std::string versionsDir(const std::string& name) const;
  // Where the archive of `row` goes: its version text, or the time when that
  // is empty or no file name, followed by ".AppImage".
  struct ArchiveSlot {
    std::string version;
    std::string path;
  };
  ArchiveSlot archiveSlot(const installedRow& row) const;
  // Moves the staged AppImage to `final_path`, and the file of `replaced`
  // into its archive or aside. The archive slot used, empty when nothing was
  // archived. Errors: "versions mkdir: ...", "archive rename %s → %s: ...",
  // "install rename %s → %s: ...".
  base::Result<ArchiveSlot> placeFile(UndoLog& undo, const std::string& staged_path, const std::string& final_path,
                                      const Replaced* replaced);
  // The rows that go with a new version in place of `replaced`, in the
  // transaction that commits it: the restored archive's row gone, the archive
  // recorded and pruned, a row of another name gone. The pruned files, which
  // go once it is committed; error: "record archive: ...".
  base::Result<std::vector<Removal>> replaceRows(storage::Statements& tx, const std::string& name,
                                                 const Replaced& replaced, const ArchiveSlot& archived) const;
  // The archives of `name` beyond the number kept, oldest first: their rows
  // deleted within `tx`, their files to go once it is committed.
  std::vector<Removal> pruneVersions(storage::Statements& tx, const std::string& name) const;

  const storeapi::Scope scope_;
  port::OperationEmitter* const emitter_;
  storage::Database& db_;
  const ScopePaths paths_;
  const storeapi::AppImageSettings settings_;
  const Options options_;
  const providers::Registry registry_;

  BusyNames busy_;
  int recovery_lock_fd_ = -1;  // held from Recover on
  mutable std::mutex feed_mu_;  // guards feed_url_
  std::string feed_url_;
};

// Builds the adapter: the scope's directories (nothing is created on disk),
// the tables and their migrations. `settings` with fewer than 0 versions
// kept keeps none; an empty conflict mode becomes "error".
base::Result<std::unique_ptr<Adapter>> New(const storeapi::Scope& scope, port::OperationEmitter* emitter,
                                           storage::Database& db, const storeapi::AppImageSettings& settings,
                                           Options options = {});

// The daemons' start-up step: Recover, logged as "appimage recovery" (info,
// with "undone", "finished" and "extraction_dirs") when it found anything,
// "appimage recovery incomplete" (warn, with "left") when an operation could
// not be undone, or "appimage recovery failed" (warn, with "error"). Each
// step that failed at least once is logged before, as "appimage recovery step
// failed" (warn, with "app", "step", "error", "tries" and "outcome").
void RecoverAtStart(Adapter& adapter, const base::Logger& logger);

}  // namespace appimage
