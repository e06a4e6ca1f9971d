// Archived versions, rollback, removal and the clean-up of orphaned rows.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <absl/time/clock.h>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/names.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/timefmt.h"

namespace appimage {

namespace {

base::Error ErrnoError(int number) { return base::Error(platform::SystemErrorText(number)); }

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

base::Result<std::string> Adapter::archiveCurrent(std::stop_token stop, const installedRow& row,
                                                  const std::string& restoring) {
  std::string archived;
  if (settings_.VersionsKept > 0 && !row.appimagePath.empty() && Exists(row.appimagePath)) {
    const std::string dir = versionsDir(row.name);
    if (auto made = platform::MakeDirectories(dir, 0755); !made) {
      return base::Fail(base::Wrap("versions mkdir", made.error()));
    }
    const absl::Time now = absl::Now();
    // A version text that is not one plain file name is archived under the time.
    std::string version = row.version.empty() ? ArchiveStamp(now) : row.version;
    if (!IsPathElement(version + ".AppImage")) version = ArchiveStamp(now);
    const std::string archive = JoinElement(dir, version + ".AppImage").value_or("");
    if (::rename(row.appimagePath.c_str(), archive.c_str()) != 0) {
      const int rename_error = errno;
      if (!copyFile(row.appimagePath, archive)) {
        return base::Fail(base::Wrap("archive rename " + row.appimagePath + " → " + archive, ErrnoError(rename_error)));
      }
      ::unlink(row.appimagePath.c_str());
    }
    (void)db_.Exec("INSERT OR REPLACE INTO appimage_versions (name, version, path, archived_at) VALUES (?, ?, ?, ?)",
                   {row.name, version, archive, TableTime(now)});
    (void)pruneVersions(stop, row.name, restoring);
    archived = version;
  }
  removeIntegration(row);
  if (auto deleted = deleteInstalledRow(db_, row.name); !deleted) return base::Fail(deleted.error());
  return archived;
}

base::Result<void> Adapter::pruneVersions(std::stop_token, const std::string& name, const std::string& leave_out) {
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(settings_.VersionsKept, 0));
  auto rows =
      db_.Query("SELECT version, path FROM appimage_versions WHERE name = ? ORDER BY archived_at DESC", {name});
  if (!rows) return base::Fail(rows.error());
  std::size_t kept = 0;
  for (const storage::Row& row : *rows) {
    const std::string version = row.Text(0);
    if (!leave_out.empty() && version == leave_out) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    ::unlink(row.Text(1).c_str());
    (void)db_.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?", {name, version});
  }
  return base::Ok();
}

base::Result<storeapi::NullableList<storeapi::AppImageVersion>> Adapter::ListVersions(std::stop_token,
                                                                                      const std::string& name) {
  auto rows = db_.Query(
      "SELECT version, path, archived_at FROM appimage_versions WHERE name = ? ORDER BY archived_at DESC", {name});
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
                                    "ORDER BY archived_at DESC LIMIT 1",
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

  // The archive waits at the staging path while the current version is put
  // aside, so archiving a current version of the same text cannot overwrite it.
  const std::string final_path = finalPathFor(name);
  const std::string holding = final_path + ".tmp";
  if (::rename(archive_path.c_str(), holding.c_str()) != 0) {
    return base::Fail(base::Wrap("restore rename", ErrnoError(errno)));
  }
  std::string archived_as;
  if (settings_.VersionsKept == 0) {
    ::unlink(current->appimagePath.c_str());
    (void)deleteInstalledRow(db_, name);
  } else {
    auto archived = archiveCurrent(stop, *current, restored_version);
    if (!archived) {
      ::rename(holding.c_str(), archive_path.c_str());
      return base::Fail(archived.error());
    }
    archived_as = *archived;
  }
  if (::rename(holding.c_str(), final_path.c_str()) != 0) {
    const int restore_error = errno;
    // Back into the archive, where its row still points, unless the current
    // version has just been archived there.
    if (archived_as != restored_version) ::rename(holding.c_str(), archive_path.c_str());
    return base::Fail(base::Wrap("restore rename", ErrnoError(restore_error)));
  }
  // When the current version went into the archive under the same text, the
  // row now describes that archive and stays.
  if (archived_as != restored_version) {
    (void)db_.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?", {name, restored_version});
  }
  auto integrated = integrate(stop, "rollback-" + name, name, final_path, current->sourceURL, current->zsyncURL,
                              restored_version);
  if (integrated) keepUpdateSource(*current);
  return integrated;
}

base::Result<void> Adapter::Uninstall(std::stop_token, const std::string& op_id, const std::string& name) {
  auto claim = busy_.Take(name);
  if (!claim) return base::Fail(claim.error());
  return removeApp(op_id, name);
}

base::Result<void> Adapter::removeApp(const std::string& op_id, const std::string& name) {
  auto row = lookupInstalledFull(db_, name);
  if (!row) return base::Fail(row.error());
  progress(op_id, "removing files for " + name);
  if (!row->appimagePath.empty()) ::unlink(row->appimagePath.c_str());
  removeIntegration(*row);
  return deleteInstalledRow(db_, name);
}

base::Result<void> Adapter::Clean(std::stop_token) {
  auto rows = listInstalledFull(db_);
  if (!rows) return base::Fail(rows.error());
  if (!*rows) return base::Ok();
  for (const installedRow& row : **rows) {
    struct stat st {};
    if (::stat(row.appimagePath.c_str(), &st) == 0 || errno != ENOENT) continue;
    removeIntegration(row);
    (void)deleteInstalledRow(db_, row.name);
  }
  return base::Ok();
}

}  // namespace appimage
