// The backend's three tables in the state database: their schema, and the
// rows of installed apps.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/adapter/storage/database.h"
#include "pkg/base/error.h"

namespace appimage {

// Creates the tables "appimages", "appimage_catalog" and "appimage_versions"
// with their indexes, and the journal (journal.h), and adds the columns that
// older databases lack. Errors: "appimages schema: ...", "appimages migration
// %q: ...", "catalog schema: ...", "versions schema: ...", "journal schema: ...".
base::Result<void> CreateSchema(storage::Database& db);

// One row of "appimages".
struct installedRow {
  std::string name;
  std::string displayName;
  std::string appimagePath;
  std::string desktopFile;
  std::vector<std::string> iconPaths;
  std::string sourceURL;
  std::string zsyncURL;
  std::string version;
  absl::Time installedAt;
  std::string updateProvider;
  std::string updateConfig;
  std::string availableVersion;
  std::string binSymlink;
  std::string asJSON;
  std::string asSummary;
  std::string asDescription;
  std::string asIcon;
};

// The row of `name` (exact). Errors: "package not found: <name>" (wrapping
// port::ErrPackageNotFound), "query installed: ...".
base::Result<installedRow> lookupInstalledFull(storage::Database& db, const std::string& name);

// Every row, by name; absent when there are none. Unreadable rows are
// skipped. Error: "list installed: ...".
base::Result<std::optional<std::vector<installedRow>>> listInstalledFull(storage::Database& db);

// What integration writes for an app; the whole earlier row is replaced.
struct integratedRow {
  std::string name{};
  std::string displayName{};
  std::string appimagePath{};
  std::string desktopFile{};
  std::vector<std::string> iconPaths{};
  std::string sourceURL{};
  std::string zsyncURL{};
  std::string version{};
  std::string updateProvider{};
  std::string updateConfig{};
  std::string binSymlink{};
  std::string asJSON{};  // this and the columns below are NULL when empty
  std::string asSummary{};
  std::string asDescription{};
  std::string asIcon{};
};
base::Result<void> insertIntegratedRow(storage::Statements& db, const integratedRow& row, absl::Time now);

// "DELETE FROM appimages WHERE name = ?". Error: "delete row: ...".
base::Result<void> deleteInstalledRow(storage::Statements& db, const std::string& name);

// Whether a row of "appimages" (its AppImage, desktop entry, an icon or its
// command link) or of "appimage_versions" names `path`; also when that
// cannot be read, so that nothing a row may name is removed.
bool namedByRow(storage::Statements& db, const std::string& path);

// The UTC time as the tables store it: RFC 3339 with whole seconds and "Z".
std::string TableTime(absl::Time t);

}  // namespace appimage
