// Archived versions, rollback, removal and the clean-up of orphaned rows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <absl/time/clock.h>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/names.h"
#include "internal/adapter/appimage/undo_log.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/timefmt.h"

namespace appimage {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies `source` to `destination` (mode 0755) through a temporary file and
// a rename, so the destination is either whole or not there.
bool copyFile(const std::string& source, const std::string& destination) {
  const std::string temporary = destination + ".tmp";
  {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    out.flush();
    if (!out || in.bad()) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::chmod(temporary.c_str(), 0755) != 0 || ::rename(temporary.c_str(), destination.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// "20240501-101500": the archive name of a version without a text of its own.
std::string ArchiveStamp(absl::Time t) { return absl::FormatTime("%Y%m%d-%H%M%S", t, absl::UTCTimeZone()); }

}  // namespace

std::string Adapter::versionsDir(const std::string& name) const {
  return platform::CleanJoin({paths_.appsDir, ".versions", name});
}

Adapter::ArchiveSlot Adapter::archiveSlot(const installedRow& row) const {
  const absl::Time now = absl::Now();
  // A version text that is not one plain file name is archived under the time.
  std::string version = row.version.empty() ? ArchiveStamp(now) : row.version;
  if (!IsPathElement(version + ".AppImage")) version = ArchiveStamp(now);
  return ArchiveSlot{version, JoinElement(versionsDir(row.name), version + ".AppImage").value_or("")};
}

base::Result<Adapter::ArchiveSlot> Adapter::placeFile(UndoLog& undo, const std::string& staged_path,
                                                     const std::string& final_path, const Replaced* replaced) {
  const std::string old_path = replaced ? replaced->row.appimagePath : std::string();
  const bool archiving = replaced && replaced->archive && settings_.VersionsKept > 0 && !old_path.empty() &&
                         Exists(old_path);
  ArchiveSlot slot;
  std::string parked;
  if (archiving) {
    slot = archiveSlot(replaced->row);
    const std::string failure = "archive rename " + old_path + " → " + slot.path;
    if (auto made = platform::MakeDirectories(versionsDir(replaced->row.name), 0755); !made) {
      return base::Fail(base::Wrap("versions mkdir", made.error()));
    }
    auto aside = undo.SetAside(old_path, UndoLog::Aside::kDrop);
    if (!aside) return base::Fail(base::Wrap(failure, aside.error()));
    parked = *aside;
  } else if (replaced && !replaced->archive && !old_path.empty()) {
    // A failure leaves it in place; the move below then fails when it is in the way.
    (void)undo.SetAside(old_path, UndoLog::Aside::kDrop);
  }

  if (staged_path != final_path) {
    const std::string failure = "install rename " + staged_path + " → " + final_path;
    if (auto room = undo.SetAside(final_path, UndoLog::Aside::kUnlessUnused); !room) {
      return base::Fail(base::Wrap(failure, room.error()));
    }
    if (auto moved = undo.Move(staged_path, final_path); !moved) return base::Fail(base::Wrap(failure, moved.error()));
  }
  if (!archiving) return ArchiveSlot{};

  // The archive goes in only now: a rollback's staged file may have been the
  // archive of the same version text.
  const std::string failure = "archive rename " + old_path + " → " + slot.path;
  if (auto room = undo.SetAside(slot.path, UndoLog::Aside::kUnlessUnused); !room) {
    return base::Fail(base::Wrap(failure, room.error()));
  }
  if (auto moved = undo.Move(parked, slot.path); !moved) {
    // Another file system: a copy, its temporary file and the file removed on undo.
    if (!undo.WillWrite(slot.path) || !undo.WillWrite(slot.path + ".tmp") || !copyFile(parked, slot.path)) {
      return base::Fail(base::Wrap(failure, moved.error()));
    }
  }
  return slot;
}

base::Result<std::vector<Removal>> Adapter::replaceRows(storage::Statements& tx, const std::string& name,
                                                       const Replaced& replaced, const ArchiveSlot& archived) const {
  const std::string& old_name = replaced.row.name;
  if (!replaced.restoring.empty()) {
    (void)tx.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?", {old_name, replaced.restoring});
  }
  std::vector<Removal> pruned;
  if (!archived.path.empty()) {
    // An archive without its row could never be restored: both or neither.
    auto recorded =
        tx.Exec("INSERT OR REPLACE INTO appimage_versions (name, version, path, archived_at) VALUES (?, ?, ?, ?)",
                {old_name, archived.version, archived.path, TableTime(absl::Now())});
    if (!recorded) return base::Fail(base::Wrap("record archive", recorded.error()));
    pruned = pruneVersions(tx, old_name);
  }
  if (old_name != name) {
    if (auto deleted = deleteInstalledRow(tx, old_name); !deleted) return base::Fail(deleted.error());
  }
  return pruned;
}

std::vector<Removal> Adapter::pruneVersions(storage::Statements& tx, const std::string& name) const {
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(settings_.VersionsKept, 0));
  auto rows = tx.Query(
      "SELECT version, path FROM appimage_versions WHERE name = ? ORDER BY archived_at DESC, rowid DESC", {name});
  if (!rows || rows->size() <= keep) return {};
  std::vector<Removal> pruned;
  for (std::size_t i = keep; i < rows->size(); ++i) {
    const storage::Row& row = (*rows)[i];
    // A file goes only with its row, and only when no other row names it.
    if (!tx.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?", {name, row.Text(0)})) continue;
    if (!namedByRow(tx, row.Text(1))) pruned.push_back(Removal{row.Text(1)});
  }
  return pruned;
}

base::Result<storeapi::NullableList<storeapi::AppImageVersion>> Adapter::ListVersions(std::stop_token,
                                                                                      const std::string& name) {
  auto rows = db_.Query(
      "SELECT version, path, archived_at FROM appimage_versions WHERE name = ? ORDER BY archived_at DESC, rowid DESC",
      {name});
  if (!rows) return base::Fail(base::Wrap("list versions", rows.error()));
  if (rows->empty()) return storeapi::NullableList<storeapi::AppImageVersion>();
  std::vector<storeapi::AppImageVersion> versions;
  for (const storage::Row& row : *rows) {
    storeapi::AppImageVersion version{.Name = name, .Version = row.Text(0), .Path = row.Text(1)};
    struct stat st {};
    if (::stat(version.Path.c_str(), &st) == 0) version.Size = st.st_size;
    version.ArchivedAt = base::ParseRFC3339(row.Text(2)).value_or(base::ZeroTime());
    versions.push_back(std::move(version));
  }
  return storeapi::NullableList<storeapi::AppImageVersion>(std::move(versions));
}

base::Result<void> Adapter::Rollback(std::stop_token stop, const std::string& name, const std::string& version) {
  auto claim = busy_.Take(name);
  if (!claim) return base::Fail(claim.error());
  auto current = lookupInstalledFull(db_, name);
  if (!current) return base::Fail(current.error());

  auto archive = version.empty()
                     ? db_.QueryRow("SELECT version, path FROM appimage_versions WHERE name = ? "
                                    "ORDER BY archived_at DESC, rowid DESC LIMIT 1",
                                    {name})
                     : db_.QueryRow("SELECT version, path FROM appimage_versions WHERE name = ? AND version = ?",
                                    {name, version});
  if (!archive || !*archive) {
    if (version.empty()) return base::Fail("no archived versions for " + name);
    return base::Fail("version " + version + " not archived for " + name);
  }
  const std::string restored_version = (*archive)->Text(0);
  const std::string archive_path = (*archive)->Text(1);
  if (!Exists(archive_path)) return base::Fail("archive missing on disk: " + archive_path);

  // The archive is unpacked and checked where it lies; the current version
  // makes way only once the restored one is known to integrate.
  const Replaced replaced{.row = *current,
                          .archive = settings_.VersionsKept > 0,
                          .restoring = restored_version,
                          .keep_update_source = true};
  return integrate(stop, "rollback-" + name, name, archive_path, current->sourceURL, current->zsyncURL,
                   restored_version, &replaced);
}

base::Result<void> Adapter::Uninstall(std::stop_token, const std::string& op_id, const std::string& name) {
  auto claim = busy_.Take(name);
  if (!claim) return base::Fail(claim.error());
  auto row = lookupInstalledFull(db_, name);
  if (!row) return base::Fail(row.error());
  progress(op_id, "removing files for " + name);
  // The row goes first: a file is never missing while its row lists the app.
  return removeApp(*row);
}

base::Result<void> Adapter::Clean(std::stop_token) {
  auto rows = listInstalledFull(db_);
  if (!rows) return base::Fail(rows.error());
  if (!*rows) return base::Ok();
  for (const installedRow& row : **rows) {
    // An app with an operation under way is left to it: its file may be
    // set aside for a moment while a new version takes its place.
    auto claim = busy_.Take(row.name);
    if (!claim) continue;
    struct stat st {};
    if (::stat(row.appimagePath.c_str(), &st) == 0 || errno != ENOENT) continue;
    (void)removeApp(row);
  }
  return base::Ok();
}

}  // namespace appimage
